// A client of a dqlite cluster for the replicated-cluster test: it reads
// one request a line from standard input and answers each with one line of
// JSON on standard output, all on one connection of the cluster's leader, so
// that BEGIN and COMMIT sent as separate requests enclose the ones between.
//
//	exec SQL    an execute request; answers {"ok":true,"changes":N}
//	query SQL   a query request; answers {"ok":true,"rows":[[...], ...]}
//	leader      the leader's address; answers {"ok":true,"leader":"host:port"}
//	voters      the addresses of the voting members; answers {"ok":true,"voters":[...]}
//
// A failure answers {"ok":false,"error":"..."} and the client goes on.
package main

import (
	"bufio"
	"context"
	"database/sql"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"strings"
	"time"

	"github.com/canonical/go-dqlite/client"
	"github.com/canonical/go-dqlite/driver"
)

type answer struct {
	OK      bool            `json:"ok"`
	Error   string          `json:"error,omitempty"`
	Changes *int64          `json:"changes,omitempty"`
	Rows    [][]interface{} `json:"rows,omitempty"`
	Leader  string          `json:"leader,omitempty"`
	Voters  []string        `json:"voters,omitempty"`
}

func main() {
	servers := flag.String("servers", "", "comma-separated node addresses")
	database := flag.String("db", "docs", "database name")
	timeout := flag.Duration("timeout", 20*time.Second, "limit of each request")
	flag.Parse()

	store := client.NewInmemNodeStore()
	var nodes []client.NodeInfo
	for _, address := range strings.Split(*servers, ",") {
		nodes = append(nodes, client.NodeInfo{Address: address})
	}
	ctx := context.Background()
	if err := store.Set(ctx, nodes); err != nil {
		fail(err)
	}
	drv, err := driver.New(store, driver.WithConnectionTimeout(*timeout),
		driver.WithContextTimeout(*timeout))
	if err != nil {
		fail(err)
	}
	sql.Register("dqlite-cluster", drv)
	db, err := sql.Open("dqlite-cluster", *database)
	if err != nil {
		fail(err)
	}
	defer db.Close()

	var conn *sql.Conn
	out := json.NewEncoder(os.Stdout)
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<24)
	for in.Scan() {
		verb, text, _ := strings.Cut(in.Text(), " ")
		reqCtx, cancel := context.WithTimeout(ctx, *timeout)
		if conn == nil && (verb == "exec" || verb == "query") {
			conn, err = db.Conn(reqCtx)
			if err != nil {
				conn = nil
				out.Encode(answer{Error: err.Error()})
				cancel()
				continue
			}
		}
		var a answer
		switch verb {
		case "exec":
			a = execute(reqCtx, conn, text)
		case "query":
			a = query(reqCtx, conn, text)
		case "leader":
			a = leader(reqCtx, store)
		case "voters":
			a = voters(reqCtx, store)
		default:
			a = answer{Error: fmt.Sprintf("unknown request %q", verb)}
		}
		cancel()
		out.Encode(a)
	}
}

func execute(ctx context.Context, conn *sql.Conn, text string) answer {
	result, err := conn.ExecContext(ctx, text)
	if err != nil {
		return answer{Error: err.Error()}
	}
	changes, _ := result.RowsAffected()
	return answer{OK: true, Changes: &changes}
}

func query(ctx context.Context, conn *sql.Conn, text string) answer {
	rows, err := conn.QueryContext(ctx, text)
	if err != nil {
		return answer{Error: err.Error()}
	}
	defer rows.Close()
	columns, err := rows.Columns()
	if err != nil {
		return answer{Error: err.Error()}
	}
	a := answer{OK: true, Rows: [][]interface{}{}}
	for rows.Next() {
		values := make([]interface{}, len(columns))
		pointers := make([]interface{}, len(columns))
		for i := range values {
			pointers[i] = &values[i]
		}
		if err := rows.Scan(pointers...); err != nil {
			return answer{Error: err.Error()}
		}
		for i, v := range values {
			if b, ok := v.([]byte); ok {
				values[i] = fmt.Sprintf("x'%x'", b)
			}
		}
		a.Rows = append(a.Rows, values)
	}
	if err := rows.Err(); err != nil {
		return answer{Error: err.Error()}
	}
	return a
}

// Asks the current leader, found through the store, with `ask`.
func fromLeader(ctx context.Context, store client.NodeStore,
	ask func(*client.Client) (answer, error)) answer {
	cli, err := client.FindLeader(ctx, store)
	if err != nil {
		return answer{Error: err.Error()}
	}
	defer cli.Close()
	a, err := ask(cli)
	if err != nil {
		return answer{Error: err.Error()}
	}
	return a
}

func leader(ctx context.Context, store client.NodeStore) answer {
	return fromLeader(ctx, store, func(cli *client.Client) (answer, error) {
		info, err := cli.Leader(ctx)
		if err != nil {
			return answer{}, err
		}
		return answer{OK: true, Leader: info.Address}, nil
	})
}

func voters(ctx context.Context, store client.NodeStore) answer {
	return fromLeader(ctx, store, func(cli *client.Client) (answer, error) {
		nodes, err := cli.Cluster(ctx)
		if err != nil {
			return answer{}, err
		}
		a := answer{OK: true, Voters: []string{}}
		for _, node := range nodes {
			if node.Role == client.Voter {
				a.Voters = append(a.Voters, node.Address)
			}
		}
		return a, nil
	})
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "cluster_client:", err)
	os.Exit(1)
}

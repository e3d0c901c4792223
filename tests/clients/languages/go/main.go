// database/sql with mattn/go-sqlite3 built with its libsqlite3 tag, so that
// it runs on the SQLite that cgo links (run.sh points it at the project's):
// rowpack loaded through the driver's Extensions, scenario.tsv run.
package main

import (
	"bufio"
	"database/sql"
	"fmt"
	"os"
	"strings"

	sqlite3 "github.com/mattn/go-sqlite3"
)

func main() {
	sql.Register("sqlite3_rowpack", &sqlite3.SQLiteDriver{
		Extensions: []string{os.Getenv("ROWPACK_EXTENSION")},
	})
	db, err := sql.Open("sqlite3_rowpack", os.Getenv("ROWPACK_TEST_DB"))
	check(err)
	defer db.Close()
	// Each connection of the pool loads rowpack; one keeps the test on the
	// connection whose last insert id it reads.
	db.SetMaxOpenConns(1)

	scenario, err := os.Open(os.Getenv("ROWPACK_SCENARIO"))
	check(err)
	defer scenario.Close()
	failures := 0
	lines := bufio.NewScanner(scenario)
	lines.Buffer(nil, 1<<20)
	for lines.Scan() {
		line := lines.Text()
		if line == "" || strings.HasPrefix(line, "#") {
			continue
		}
		fields := strings.SplitN(line, "\t", 3)
		kind, query := fields[0], fields[1]
		var got string
		switch kind {
		case "value":
			var value sql.NullString
			check(db.QueryRow(query).Scan(&value))
			got = value.String
			if !value.Valid {
				got = "NULL"
			}
		case "insert":
			result, err := db.Exec(query)
			check(err)
			changes, err := result.RowsAffected()
			check(err)
			id, err := result.LastInsertId()
			check(err)
			got = fmt.Sprint(id)
			if changes != 1 {
				got = fmt.Sprintf("changes %d", changes)
			}
		default:
			_, err := db.Exec(query)
			check(err)
			continue
		}
		if got != fields[2] {
			fmt.Fprintf(os.Stderr, "%s\n  expected: %s\n  got:      %s\n", query, fields[2], got)
			failures++
		}
	}
	check(lines.Err())
	if failures > 0 {
		os.Exit(1)
	}
	version, _, _ := sqlite3.Version()
	fmt.Printf("go (mattn/go-sqlite3, libsqlite3 %s): ok\n", version)
}

func check(err error) {
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}

#!/usr/bin/env python3
"""rowpack on a replicated SQLite cluster: three dqlite nodes on loopback.

Every node loads rowpack through librowpack_autoload.so. Through the leader:
a table is made and filled, compression enabled, maintenance run to the end
in immediate transactions, and every value read back through the view; the
calls that would commit by themselves outside a transaction are refused.
Then the leader is killed, and on the new leader every value must read back
identical, writes through the view and maintenance must work, and the
values read back again.

Environment: ROWPACK_BUILD_DIR (librowpack.so, librowpack_autoload.so),
ROWPACK_HOST_SQLITE (SQLite 3.49.1 or later for the nodes). Exits 77
(skipped) when dqlite or Go are not installed. Every process it starts is
stopped before it ends, and each step has a time limit.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROWS = 2000
MORE_ROWS = 500
STEP_TIMEOUT = 60


def say(text):
    print(text, flush=True)


def body(i):
    """The value of row i, made by the same formula as BODY_SQL."""
    return (f"line {i} of a log that repeats itself, service={i % 7} status={200 + i % 5} "
            f"path=/v1/items/{i % 17}/parts/{i % 31} user={'abcdefghijklmnopqrstuvwxyz'[i % 26:]}")


BODY_SQL = ("'line ' || i || ' of a log that repeats itself, service=' || (i % 7) || "
            "' status=' || (200 + i % 5) || ' path=/v1/items/' || (i % 17) || '/parts/' || "
            "(i % 31) || ' user=' || substr('abcdefghijklmnopqrstuvwxyz', 1 + i % 26)")


def free_ports(n):
    sockets = [socket.socket() for _ in range(n)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


class Client:
    """The Go client: one request a line, one JSON answer a line, all on
    one connection of the leader."""

    def __init__(self, program, servers):
        self.process = subprocess.Popen(
            [program, "-servers", ",".join(servers), "-db", "docs"], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True)

    def ask(self, verb, text=""):
        self.process.stdin.write(f"{verb} {text}".rstrip() + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"the client ended on: {verb} {text}")
        return json.loads(line)

    def must(self, verb, text=""):
        answer = self.ask(verb, text)
        if not answer["ok"]:
            raise RuntimeError(f"{verb} {text}: {answer['error']}")
        return answer

    def rows(self, sql):
        return self.must("query", sql)["rows"]

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


class Cluster:
    def __init__(self, work, build_dir, host_sqlite):
        self.work = work
        self.env = dict(os.environ)
        # After what the caller preloads (the sanitizer runtimes of a
        # sanitizer build must come first).
        preload = os.environ.get("LD_PRELOAD", "").split()
        self.env.update({
            "LD_PRELOAD": " ".join(preload + [os.path.join(build_dir, "librowpack_autoload.so")]),
            "LD_LIBRARY_PATH": os.path.join(host_sqlite, "lib"),
            # go-dqlite configures SQLite after the preloaded library has
            # initialized it, unless told to leave it multi-threaded.
            "GO_DQLITE_MULTITHREAD": "1",
            "ROWPACK_LOG": "warn",
        })
        ports = free_ports(6)
        self.nodes = [{"api": f"127.0.0.1:{ports[2 * k]}", "db": f"127.0.0.1:{ports[2 * k + 1]}"}
                      for k in range(3)]
        self.processes = {}

    def start(self, k):
        node = self.nodes[k]
        command = ["dqlite-demo", "--api", node["api"], "--db", node["db"], "-D",
                   os.path.join(self.work, f"node{k}")]
        if k > 0:
            command += ["--join", self.nodes[0]["db"]]
        log = open(os.path.join(self.work, f"node{k}.log"), "w")
        self.processes[node["db"]] = subprocess.Popen(command, env=self.env, stdout=log,
                                                      stderr=subprocess.STDOUT)

    def servers(self):
        return [n["db"] for n in self.nodes if n["db"] in self.processes]

    def kill(self, address):
        process = self.processes.pop(address)
        process.send_signal(signal.SIGKILL)
        process.wait(timeout=10)

    def alive(self):
        return all(p.poll() is None for p in self.processes.values())

    def stop(self):
        for process in self.processes.values():
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 10
        for process in self.processes.values():
            try:
                process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        self.processes.clear()

    def logs(self):
        out = []
        for k in range(3):
            path = os.path.join(self.work, f"node{k}.log")
            if os.path.exists(path):
                with open(path) as f:
                    out.append(f"--- node {k}:\n" + f.read()[-3000:])
        return "\n".join(out)


def until(what, check, timeout=STEP_TIMEOUT):
    deadline = time.monotonic() + timeout
    while True:
        try:
            result = check()
            if result:
                return result
        except (RuntimeError, OSError):
            pass
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.5)


def build_client(build_dir):
    program = os.path.join(build_dir, "tests", "replicated", "cluster_client")
    source = os.path.join(HERE, "cluster_client.go")
    if os.path.exists(program) and os.path.getmtime(program) >= os.path.getmtime(source):
        return program
    os.makedirs(os.path.dirname(program), exist_ok=True)
    # Debian's Go libraries in GOPATH mode, offline; no user configuration.
    env = dict(os.environ, GO111MODULE="off", GOPATH="/usr/share/gocode", GOENV="off",
               GOFLAGS="", GOCACHE=os.path.join(build_dir, "go-cache"))
    subprocess.run(["go", "build", "-o", program, source], env=env, check=True,
                   timeout=600)
    return program


def maintain_to_the_end(client):
    """The recommended pattern: each call in an immediate transaction of its
    own, the BEGIN and the COMMIT as execute requests."""
    for _ in range(200):
        client.must("exec", "begin immediate")
        more = client.rows("select zstd_incremental_maintenance(1, 1)")[0][0]
        client.must("exec", "commit")
        if more == 0:
            return
    raise RuntimeError("maintenance did not finish in 200 calls")


def check_values(client, rows):
    got = client.rows("select id, body from docs order by id")
    want = [[i, body(i)] for i in range(1, rows + 1)]
    if got != want:
        bad = next(k for k, (g, w) in enumerate(zip(got + [None] * len(want), want)) if g != w)
        raise RuntimeError(f"{len(got)} rows read back; first difference at row {bad + 1}: "
                           f"{got[bad] if bad < len(got) else None!r} != {want[bad]!r}")
    pending = client.rows("select count(*) from _docs_zstd where _body_dict is null")[0][0]
    compressed = client.rows("select count(*) from _docs_zstd where _body_dict > 0")[0][0]
    if pending != 0 or compressed != rows:
        raise RuntimeError(f"{compressed} of {rows} rows compressed with a dictionary, "
                           f"{pending} pending")


def main():
    missing = [p for p in ("dqlite-demo", "go") if shutil.which(p) is None]
    if missing or not os.path.isdir("/usr/share/gocode/src/github.com/canonical/go-dqlite"):
        say("skipped: dqlite or Go is not installed (Debian packages go-dqlite, golang-go, "
            "golang-github-canonical-go-dqlite-dev; scripts/install-test-packages.sh installs them)")
        return 77
    build_dir = os.environ["ROWPACK_BUILD_DIR"]
    host_sqlite = os.environ["ROWPACK_HOST_SQLITE"]
    started = time.monotonic()
    program = build_client(build_dir)

    work = tempfile.mkdtemp(prefix="rowpack_cluster_")
    cluster = Cluster(work, build_dir, host_sqlite)
    clients = []
    try:
        cluster.start(0)
        time.sleep(1)
        cluster.start(1)
        cluster.start(2)
        probe = Client(program, cluster.servers())
        clients.append(probe)
        until("three voters", lambda: len(probe.must("voters")["voters"]) == 3)
        leader = probe.must("leader")["leader"]
        probe.close()
        say(f"three nodes up, leader {leader} ({time.monotonic() - started:.1f} s)")

        client = Client(program, cluster.servers())
        clients.append(client)
        client.must("exec", "create table docs(id integer primary key, body text)")
        client.must("exec", "with recursive n(i) as (select 1 union all select i + 1 from n "
                            f"where i < {ROWS}) insert into docs select i, {BODY_SQL} from n")
        # Calls that would commit by themselves are refused, loudly, and
        # the leader stays up; nothing of theirs is written.
        enable = ("select zstd_enable_transparent('{\"table\": \"docs\", \"column\": \"body\", "
                  "\"compression_level\": 3, \"dict_chooser\": \"''all''\", "
                  "\"dict_size_ratio\": 0.05}')")
        for sql in (enable, "select zstd_incremental_maintenance(1, 1)",
                    "select zstd_train_dict_and_save(body, 2000, 200, 'x') from docs"):
            # dqlite 1.11 answers a failed query with its column's name for a
            # message; an execute request carries the message itself.
            as_query = client.ask("query", sql)
            as_exec = client.ask("exec", sql)
            if as_query["ok"] or as_exec["ok"] or \
                    "outside an explicit transaction" not in as_exec["error"]:
                raise RuntimeError(f"{sql}: not refused: {as_query} {as_exec}")
        assert client.rows("select type from sqlite_master where name = 'docs'") == [["table"]]
        assert cluster.alive(), "a node went down after a refused call"
        say("autocommit enabling, maintenance and training refused; the leader is up")

        client.must("exec", "begin immediate")
        assert client.rows(enable) == [["Done!"]]
        client.must("exec", "commit")
        assert client.rows("select type from sqlite_master where name = 'docs'") == [["view"]]
        # Training apart from maintenance: collecting writes the temp
        # database alone; saving the dictionary is a write like the others.
        assert client.rows("select zstd_collect_training_samples()") == [[1]]
        client.must("exec", "begin immediate")
        assert client.rows("select zstd_train_collected_samples()") == [[1]]
        client.must("exec", "commit")
        maintain_to_the_end(client)
        check_values(client, ROWS)
        assert client.rows("select count(*) from _zstd_dicts where id > 0") == [[1]]
        say(f"{ROWS} rows compressed through the leader and read back identical")
        client.close()

        cluster.kill(leader)
        say(f"killed the leader {leader}")
        client = Client(program, cluster.servers())
        clients.append(client)
        new_leader = until("a new leader", lambda: client.must("leader")["leader"])
        if new_leader == leader:
            raise RuntimeError("the killed node is still named leader")
        until("reads on the new leader", lambda: client.rows("select count(*) from docs"))
        check_values(client, ROWS)
        say(f"new leader {new_leader}: every value identical")

        inserted = client.must(
            "exec", "with recursive n(i) as (select {} union all select i + 1 from n where i < {}) "
                    "insert into docs select i, {} from n".format(ROWS + 1, ROWS + MORE_ROWS,
                                                                  BODY_SQL))
        if inserted["changes"] != MORE_ROWS:
            raise RuntimeError(f"the insert through the view reported {inserted['changes']} "
                               f"rows, not {MORE_ROWS}")
        maintain_to_the_end(client)
        check_values(client, ROWS + MORE_ROWS)
        say(f"{MORE_ROWS} rows written through the view and compressed on the new leader")
        assert cluster.alive(), "a node went down"
        say(f"passed in {time.monotonic() - started:.1f} s")
        return 0
    except Exception:
        say(cluster.logs())
        raise
    finally:
        for c in clients:
            if c.process.poll() is None:
                c.process.kill()
        cluster.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The command compressing a large column beside an application that writes.

    bench/beside_writer.sh [--size-mb 600] [--journal delete|wal] [--time-limit 0.2]

On the demo corpus (the apt package index, repeated up to the size asked
for), runs `rowpack compress DB packages stanza --level 3` while a second
process plays the application: every 20 ms it inserts a row into a table of
its own in a transaction of its own, with a 5 s busy timeout, as the README
recommends. Reports how many of its writes failed with "database is
locked", how long the longest one waited, and the command's own time.

Writes bench/results/beside_writer.md. Not part of the test suite.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402
import training  # noqa: E402

# The application: one small write every 20 ms until told to stop (a line on
# stdin), then its figures as JSON on stdout.
WRITER = r"""
import json, select, sqlite3, sys, time
conn = sqlite3.connect(sys.argv[1], timeout=5.0, isolation_level=None)
conn.execute("create table if not exists app_log(id integer primary key, at real, note text)")
waits, failures = [], []
while not select.select([sys.stdin], [], [], 0.02)[0]:
    start = time.perf_counter()
    try:
        conn.execute("insert into app_log(at, note) values (?, 'written beside maintenance')",
                     (time.time(),))
    except sqlite3.OperationalError as e:
        failures.append(str(e))
    waits.append((time.time(), time.perf_counter() - start))
print(json.dumps({"waits": waits, "failures": failures}))
"""


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(compare.ROOT, "build"))
    ap.add_argument("--size-mb", type=float, default=600)
    ap.add_argument("--journal", choices=("delete", "wal"), default="delete")
    ap.add_argument("--time-limit", default="0.2")
    ap.add_argument("--out", default=os.path.join(compare.ROOT, "bench", "results"))
    args = ap.parse_args(argv)
    extension, work = compare.prepare_dirs(args, "beside-writer")
    command = os.path.join(args.build_dir, "rowpack")
    say = compare.say

    corpus = os.path.join(work, f"corpus-{args.size_mb:g}.db")
    if not os.path.exists(corpus):
        say(f"building the corpus ({args.size_mb:g} MB of text) ...")
        compare.demo_corpus.build(corpus + ".tmp", int(args.size_mb * 1e6))
        training.grow_corpus(corpus + ".tmp", extension, args.size_mb)
        # Growing doubles the table; the rows past the size asked for go.
        training.child(corpus + ".tmp", extension, [("trim", (
            "delete from packages where id > (select id from (select id, sum(length(stanza)) "
            "over (order by id) as total from packages) where total >= %d order by id limit 1)"
            % int(args.size_mb * 1e6))), ("vacuum", "vacuum")])
        os.replace(corpus + ".tmp", corpus)
    path = os.path.join(work, "beside.db")
    for suffix in ("", "-wal", "-shm", "-journal"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    shutil.copyfile(corpus, path)
    training.child(path, extension, [("journal", f"pragma journal_mode={args.journal}")])
    info = training.child(path, extension, [
        ("n", "select count(*), sum(length(stanza)) from packages")])
    rows, value_bytes = info["n"]["rows"][0]

    say(f"compressing {value_bytes / 1e6:.0f} MB ({rows:,} rows) beside a writer ...")
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    time.sleep(0.5)
    start = time.perf_counter()
    began = time.time()
    # The command's lines, timed, show which of its steps a long wait fell in.
    run = subprocess.Popen([command, "compress", path, "packages", "stanza", "--level", "3",
                            "--time-limit", args.time_limit], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    steps = [(time.time() - began, line.rstrip()) for line in run.stdout]
    run.wait()
    elapsed = time.perf_counter() - start
    time.sleep(0.5)
    app, _ = writer.communicate("stop\n")
    app = json.loads(app)
    if run.returncode != 0:
        say("\n".join(line for _, line in steps))
        raise SystemExit(f"rowpack compress exited with {run.returncode}")

    long_waits = [(at - began, wait) for at, wait in app["waits"] if wait > 1.0]
    waits = sorted(wait for _, wait in app["waits"])
    p99 = waits[int(len(waits) * 0.99)] if waits else 0.0
    lines = [f"# Compressing a column of {value_bytes / 1e6:.0f} MB beside a writer",
             "", f"{rows:,} rows, journal mode {args.journal}, `rowpack compress --level 3 "
             f"--time-limit {args.time_limit}`; the application writes every 20 ms with a 5 s "
             "busy timeout.", "",
             "| compress (s) | MB/s | writes | failed | longest wait (s) | 99th percentile (s) |",
             "|---:|---:|---:|---:|---:|---:|",
             f"| {elapsed:.1f} | {value_bytes / 1e6 / elapsed:.1f} | {len(waits):,} | "
             f"{len(app['failures'])} | {waits[-1] if waits else 0:.3f} | {p99:.3f} |"]
    if long_waits:
        lines += ["", "Writes that waited over 1 s, by when they ended (seconds after the start), "
                  "and the command's lines before them:", ""]
        for ended, wait in long_waits:
            before = [line for at, line in steps if at <= ended - wait]
            lines.append(f"- {ended:.1f} s: waited {wait:.2f} s, after "
                         f"\"{before[-1] if before else '(start)'}\"")
    if app["failures"]:
        lines += ["", "Failures: " + "; ".join(sorted(set(app["failures"])))]
    compare.write_report(args.out, "beside_writer.md", "\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])

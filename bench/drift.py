#!/usr/bin/env python3
"""What a dictionary kept for ever costs when the data drifts.

    bench/drift.sh [--rows 40000] [--level 19]

For each corpus found on the machine (the apt package index in its own
order, the packages' Debian changelog entries), with maintenance itself:

- kept: the first half of the rows inserted, compressed (a dictionary of
  1 % of the data trained on them), then the second half inserted through
  the view and compressed with that same dictionary, as maintenance does
  today;
- fresh: the second half alone, compressed with a dictionary trained on
  itself.

Reports the compression ratio of the second half both ways and the size the
kept dictionary loses to drift. Writes bench/results/drift.md. Not part of
the test suite.
"""
import argparse
import itertools
import json
import os
import sqlite3
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

CORPORA = (("apt package stanzas", compare.demo_corpus.apt_stanzas),
           ("changelog entries", compare.demo_corpus.changelog_entries))


def connect(path, extension):
    if os.path.exists(path):
        os.remove(path)
    conn = sqlite3.connect(path, isolation_level=None)
    conn.enable_load_extension(True)
    conn.load_extension(extension)
    conn.execute("pragma journal_mode = wal")
    conn.execute("create table docs (id integer primary key, body text)")
    return conn


def insert(conn, rows):
    conn.execute("begin")
    conn.executemany("insert into docs (id, body) values (?, ?)", rows)
    conn.execute("commit")


def enable(conn, level, **settings):
    config = {"table": "docs", "column": "body", "compression_level": level,
              "dict_chooser": "'all'", "dict_size_ratio": 0.01, **settings}
    conn.execute("select zstd_enable_transparent(?)", (json.dumps(config),))


def maintain(conn):
    while conn.execute("select zstd_incremental_maintenance(null, 1)").fetchone()[0]:
        pass


def stored_bytes(conn, first_id):
    return conn.execute("select sum(length(body)) from _docs_zstd where id >= ?",
                        (first_id,)).fetchone()[0]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(compare.ROOT, "build"))
    ap.add_argument("--rows", type=int, default=40000)
    ap.add_argument("--level", type=int, default=19)
    ap.add_argument("--out", default=os.path.join(compare.ROOT, "bench", "results"))
    args = ap.parse_args(argv)
    extension, work = compare.prepare_dirs(args, "drift")
    say = compare.say

    lines = [f"# Dictionaries kept across drift, level {args.level}, dictionary 1 % of the data",
             "", "| corpus | rows | trained on first half | trained on second half | "
             "size lost to drift |", "|---|---:|---:|---:|---:|"]
    for name, source in CORPORA:
        rows = [(i + 1, entry[2]) for i, entry in
                enumerate(itertools.islice(source(), args.rows))]
        if len(rows) < 1000:
            say(f"{name}: only {len(rows)} rows on this machine, left out")
            continue
        half = len(rows) // 2
        second = rows[half:]
        raw = sum(len(body.encode()) for _, body in second)

        say(f"{name}: {len(rows):,} rows, the first half compressed, then the second ...")
        kept = connect(os.path.join(work, "kept.db"), extension)
        insert(kept, rows[:half])
        enable(kept, args.level)
        maintain(kept)
        insert(kept, second)
        maintain(kept)
        kept_bytes = stored_bytes(kept, second[0][0])
        kept.close()

        say(f"{name}: the second half with a dictionary of its own ...")
        fresh = connect(os.path.join(work, "fresh.db"), extension)
        insert(fresh, second)
        enable(fresh, args.level)
        maintain(fresh)
        fresh_bytes = stored_bytes(fresh, second[0][0])
        fresh.close()

        lines.append(f"| {name} | {len(rows):,} | {raw / kept_bytes:.2f}× | "
                     f"{raw / fresh_bytes:.2f}× | {100 * (kept_bytes / fresh_bytes - 1):.1f} % |")
    compare.write_report(args.out, "drift.md", "\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])

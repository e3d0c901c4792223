#!/usr/bin/env python3
"""Dictionaries across drift: kept for ever, retrained, and with recompression.

    bench/drift.sh [--rows 40000] [--level 19]

For each corpus found on the machine (the apt package index in its own
order, the packages' Debian changelog entries), with maintenance itself and
a dictionary of 1 % of the data: the first half of the rows inserted and
compressed, then the second half, and the second half's stored size
compared with a dictionary trained on the second half alone ("fresh"):

- kept: retraining off (drift_threshold 0), as before it existed;
- retrained: the second half inserted at once, then maintained;
- trickle: the second half in 20 batches, maintained after each, so that
  the drift shows in what was compressed before it is noticed;
- trickle + recompress: the same with recompress_min_gain 0.02, so that
  maintenance also compresses the drifted rows of the first dictionary
  again;
- control: the same rows shuffled (no drift), batch and trickle, to count
  trainings that a threshold too low would cause.

Reports each second half's ratio, its size against the fresh dictionary's
and the trainings beyond the first. Writes bench/results/drift.md; ratios.py
reports the same figures (--only drift). Not part of the test suite.
"""
import argparse
import itertools
import json
import os
import random
import sqlite3
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

CORPORA = (("apt package stanzas", compare.demo_corpus.apt_stanzas),
           ("changelog entries", compare.demo_corpus.changelog_entries))
TRICKLE_BATCHES = 20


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
    while conn.execute("select zstd_incremental_maintenance(null, 1, 0)").fetchone()[0]:
        pass


def stored_bytes(conn, first_id):
    return conn.execute("select sum(length(body)) from _docs_zstd where id >= ?",
                        (first_id,)).fetchone()[0]


def trainings(conn):
    return conn.execute("select count(*) from _zstd_dicts where id > 0").fetchone()[0]


def second_half(path, extension, rows, level, batches, **settings):
    """Stored bytes of the second half, and the dictionaries trained."""
    half = len(rows) // 2
    conn = connect(path, extension)
    insert(conn, rows[:half])
    enable(conn, level, **settings)
    maintain(conn)
    rest = rows[half:]
    step = -(-len(rest) // batches)
    for i in range(0, len(rest), step):
        insert(conn, rest[i:i + step])
        maintain(conn)
    out = stored_bytes(conn, rest[0][0]), trainings(conn)
    conn.close()
    return out


def measure(extension, work, row_count, level, say=compare.say):
    """One result per corpus: the ratio of its second half in every mode."""
    results = []
    for name, source in CORPORA:
        rows = [(i + 1, entry[2]) for i, entry in
                enumerate(itertools.islice(source(), row_count))]
        if len(rows) < 1000:
            say(f"{name}: only {len(rows)} rows on this machine, left out")
            continue
        half = len(rows) // 2
        raw = sum(len(body.encode()) for _, body in rows[half:])
        path = os.path.join(work, "drift.db")
        say(f"{name}: {len(rows):,} rows, the second half with a dictionary of its own ...")
        conn = connect(path, extension)
        insert(conn, rows[half:])
        enable(conn, level)
        maintain(conn)
        fresh = stored_bytes(conn, rows[half][0])
        conn.close()
        modes = {}
        for mode, batches, settings in (
                ("kept", 1, {"drift_threshold": 0}),
                ("retrained", 1, {}),
                ("trickle", TRICKLE_BATCHES, {}),
                ("trickle + recompress", TRICKLE_BATCHES, {"recompress_min_gain": 0.02})):
            say(f"{name}: {mode} ...")
            stored, dicts = second_half(path, extension, rows, level, batches, **settings)
            modes[mode] = {"stored": stored, "ratio": raw / stored,
                           "vs_fresh": stored / fresh - 1, "extra_trainings": dicts - 1}
        shuffled = [(i + 1, body) for i, (_, body) in
                    enumerate(random.Random(7).sample(rows, len(rows)))]
        control = {}
        for mode, batches in (("batch", 1), ("trickle", TRICKLE_BATCHES)):
            say(f"{name}: control without drift, {mode} ...")
            _, dicts = second_half(path, extension, shuffled, level, batches)
            control[mode] = dicts - 1
        results.append({"corpus": name, "rows": len(rows), "fresh_ratio": raw / fresh,
                        "modes": modes, "control_extra_trainings": control})
    return results


def report(results, level):
    lines = [f"# Dictionaries across drift, level {level}, dictionary 1 % of the data", "",
             "Second half of each corpus; size against a dictionary trained on it alone, and "
             "trainings beyond the first.", "",
             "| corpus | rows | fresh | kept | retrained | trickle | trickle + recompress | "
             "no drift: extra trainings (batch, trickle) |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results:
        cells = [f"{m['ratio']:.2f}× ({100 * m['vs_fresh']:+.1f} %, {m['extra_trainings']})"
                 for m in r["modes"].values()]
        c = r["control_extra_trainings"]
        lines.append(f"| {r['corpus']} | {r['rows']:,} | {r['fresh_ratio']:.2f}× | "
                     + " | ".join(cells) + f" | {c['batch']}, {c['trickle']} |")
    return "\n".join(lines) + "\n"


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(compare.ROOT, "build"))
    ap.add_argument("--rows", type=int, default=40000)
    ap.add_argument("--level", type=int, default=19)
    ap.add_argument("--out", default=os.path.join(compare.ROOT, "bench", "results"))
    args = ap.parse_args(argv)
    extension, work = compare.prepare_dirs(args, "drift")
    results = measure(extension, work, args.rows, args.level)
    compare.write_report(args.out, "drift.md", report(results, args.level))


if __name__ == "__main__":
    main(sys.argv[1:])

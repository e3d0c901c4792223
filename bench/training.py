#!/usr/bin/env python3
"""Training one dictionary for a whole large column: time and peak memory.

    bench/training.sh [--size-mb 600] [--max-dict-sizes 262144,1048576,4194304]

On the demo corpus (the apt package index, repeated up to the size asked for),
trains the dictionary maintenance would give a column of one group, in a
child process of its own each (peak resident memory is the child's):

- "all samples": the whole-group training that maintenance did inline
  (dictionary 1 % of the column, samples covering about all of it), through
  zstd_train_dict with the sample count maintenance used to ask for;
- for each largest dictionary size: zstd_collect_training_samples() and
  zstd_train_collected_samples() with max_dict_size_bytes set to it (samples
  capped at 64 MiB), then the compressed size of the column at level 3 with
  that dictionary and the CPU time of point reads through the view.

Writes bench/results/training.md. Not part of the test suite.
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

CHILD = r"""
import json, sqlite3, sys, time
path, extension, sql = sys.argv[1], sys.argv[2], json.load(sys.stdin)
conn = sqlite3.connect(path, isolation_level=None)
conn.enable_load_extension(True)
conn.load_extension(extension)
out = {}
for name, statement in sql:
    start = time.perf_counter()
    cpu = time.process_time()
    out[name] = {"rows": conn.execute(statement).fetchall(),
                 "real_s": time.perf_counter() - start, "cpu_s": time.process_time() - cpu}
print(json.dumps(out))
"""


def child(path, extension, steps):
    # Launched through GNU time, whose own small size is what the child's
    # peak starts from (Linux keeps a process's peak across exec).
    res = subprocess.run(["/usr/bin/time", "-f", "%M", sys.executable, "-c", CHILD, path,
                          extension], input=json.dumps(steps),
                         check=True, capture_output=True, text=True)
    out = json.loads(res.stdout)
    out["peak_rss_kb"] = int(res.stderr.strip().splitlines()[-1])
    return out


def grow_corpus(corpus, extension, size_mb):
    """The package index holds about 100 MB; larger columns repeat it."""
    grow = ("insert into packages(package, section, stanza) select package, section, stanza "
            "from packages where (select sum(length(stanza)) from packages) < %d "
            "limit (select count(*) from packages)" % int(size_mb * 1e6))
    for _ in range(8):
        child(corpus, extension, [("grow", grow)])


def point_reads(path, extension, ids):
    steps = [("reads", "select sum(length(stanza)) from packages where id in (%s)" %
              ",".join(str(i) for i in ids))]
    return child(path, extension, steps)["reads"]["cpu_s"]


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(compare.ROOT, "build"))
    ap.add_argument("--size-mb", type=float, default=600)
    ap.add_argument("--max-dict-sizes", default="262144,1048576,4194304")
    ap.add_argument("--out", default=os.path.join(compare.ROOT, "bench", "results"))
    args = ap.parse_args(argv)
    extension, work = compare.prepare_dirs(args, "training")
    say = compare.say

    say(f"building the corpus ({args.size_mb:g} MB of text) ...")
    corpus = os.path.join(work, "corpus.db")
    compare.demo_corpus.build(corpus, int(args.size_mb * 1e6))
    grow_corpus(corpus, extension, args.size_mb)
    info = child(corpus, extension, [("n", "select count(*), sum(length(stanza)), max(id) "
                                           "from packages")])
    rows, value_bytes, max_id = info["n"]["rows"][0]
    average = value_bytes // rows
    target = int(value_bytes * 0.01)
    all_samples = int(target * 100 / average)
    results = []

    say(f"all samples: a {target / 1e6:.1f} MB dictionary from {all_samples} samples ...")
    r = child(corpus, extension, [("train", f"select length(zstd_train_dict(stanza, {target}, "
                                            f"{all_samples})) from packages")])
    results.append({"name": "all samples, inline (before)", "dict_bytes": r["train"]["rows"][0][0],
                    "train_s": r["train"]["real_s"], "peak_mb": r["peak_rss_kb"] / 1024})

    ids = random.Random(7).choices(range(1, max_id + 1), k=20000)
    for size in (int(x) for x in args.max_dict_sizes.split(",")):
        say(f"largest dictionary {size / 1024:g} KiB: training ...")
        path = os.path.join(work, f"max-{size}.db")
        shutil.copyfile(corpus, path)
        config = json.dumps({"table": "packages", "column": "stanza", "compression_level": 3,
                             "dict_chooser": "'all'", "max_dict_size_bytes": size})
        r = child(path, extension, [
            ("enable", f"select zstd_enable_transparent({compare.sql_text(config)})"),
            ("collect", "select zstd_collect_training_samples()"),
            ("train", "select zstd_train_collected_samples(1)"),
            ("dict", "select length(dict) from _zstd_dicts where chooser_key = 'all'"),
        ])
        entry = {"name": f"max_dict_size_bytes {size}", "dict_bytes": r["dict"]["rows"][0][0],
                 "collect_s": r["collect"]["real_s"], "train_s": r["train"]["real_s"],
                 "peak_mb": r["peak_rss_kb"] / 1024}
        say("  compressing at level 3 ...")
        child(path, extension, [("maintain", "select zstd_incremental_maintenance(null, 1, 0)")])
        entry["stored_bytes"] = child(path, extension, [
            ("s", "select sum(length(stanza)) from _packages_zstd")])["s"]["rows"][0][0]
        entry["ratio"] = value_bytes / entry["stored_bytes"]
        entry["point_reads_cpu_s"] = min(point_reads(path, extension, ids) for _ in range(3))
        results.append(entry)

    lines = [f"# Training one dictionary for a column of {value_bytes / 1e6:.0f} MB",
             "", f"{rows:,} rows, average value {average} bytes.", "",
             "| training | dictionary | collect (s) | train (s) | peak memory (MB) | ratio at "
             "level 3 | 20,000 point reads, CPU (s) |", "|---|---:|---:|---:|---:|---:|---:|"]
    for e in results:
        lines.append(f"| {e['name']} | {e['dict_bytes']:,} | {e.get('collect_s', 0):.2f} | "
                     f"{e['train_s']:.2f} | {e['peak_mb']:.0f} | "
                     f"{e.get('ratio', 0):.2f} | {e.get('point_reads_cpu_s', 0):.3f} |")
    compare.write_report(args.out, "training.md", "\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])

"""Ratio benchmark: each figure of rowpack's performance table in one run.

On the demo corpus (scripts/demo_corpus.py: packages(id, package, section,
stanza) from the apt package index), every figure is a ratio against a
baseline measured in the same run, repeated in interleaved rounds (the
machine is shared): the report gives the median and the spread of each.

  scan      full scan through the view vs the plain table, level 19, one
            dictionary (higher is better);
  point     point reads by primary key through the view vs the plain table;
  maint3    maintenance at level 3 with a dictionary per group (8 groups)
            vs a raw reused-context libzstd loop on the same rows, with
            training and with the dictionaries already in place, and the
            same for '[nodict]';
  groups    maintenance time with 32 interleaved groups vs one group, all
            rows, level 3, training included, and again with the
            dictionaries in place (lower is better);
  threads   maintenance throughput at level 19 with 2 threads vs 1
            (wall-clock), when the extension registers the three-argument
            zstd_incremental_maintenance;
  insert    insert throughput through the view vs plain inserts;
  reports   what reporting ids and counts after writes through the view
            costs: 20,000 stanzas inserted one statement each (Python's
            executemany, one transaction) through the view vs plain, and
            point reads of a plain table, one statement each, with the
            extension loaded vs without (CPU time of this process);
  drift     (only when asked for: --only drift) dictionaries across drift,
            from bench/drift.py: the second half of each corpus (the apt
            index and the changelog entries, --drift-rows in all) stored
            with the dictionary kept, retrained, trickled in and with
            recompression, each against a dictionary trained on the second
            half alone, and the trainings beyond the first.

Times are CPU time (user + sys) of the sqlite3 shell that does the work,
except for `threads`, which is wall-clock time. Run through bench/ratios.sh.
"""
import argparse
import json
import os
import random
import shutil
import sqlite3
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402
import drift  # noqa: E402
from compare import run_shell, sql_text  # noqa: E402

SCAN_SQL = compare.SCAN_SQL
POINT_SQL = compare.POINT_SQL
MAINTAIN = "select zstd_incremental_maintenance(null, 1);"
BACKING = "_packages_zstd"


def cpu(sample):
    return sample[1]


def real(sample):
    return sample[0]


def enable(db, extension, level, chooser, extra=""):
    # The smallest dictionary is lowered from 5 kB so that the groups of a
    # quick run on a small corpus get one too; on the whole corpus every
    # group's is larger anyway.
    config = (f"json_object('table', 'packages', 'column', 'stanza', "
              f"'compression_level', {level}, 'dict_chooser', {sql_text(chooser)}, "
              f"'min_dict_size_bytes_for_training', 1000{extra})")
    run_shell(db, [f"select zstd_enable_transparent({config});"], extension)


def uncompress_steps(plain):
    """Steps that put every value back as it was, uncompressed and pending."""
    return [
        f"attach database {sql_text(plain)} as src;",
        f"update {BACKING} set stanza = (select o.stanza from src.packages o "
        f"where o.id = {BACKING}.id), _stanza_dict = null;",
        "detach database src;",
    ]


def maintain(db, extension, sql=MAINTAIN, before=()):
    """Runs maintenance to the end; returns (real, cpu) of that step."""
    res = run_shell(db, list(before) + [("m", sql)] + [
        ("pending", f"select count(*) from {BACKING} where _stanza_dict is null;")], extension)
    real_s, cpu_s, out = res["m"][0]
    if out != ["0"]:
        raise RuntimeError(f"{db}: maintenance returned {out}")
    if res["pending"][0][2] != ["0"]:
        raise RuntimeError(f"{db}: {res['pending'][0][2][0]} rows left uncompressed")
    return real_s, cpu_s


def read_times(db, extension, ids, repeats):
    """Best-of-`repeats` CPU times of the scan and the point reads."""
    steps = ["create temp table bench_ids(id integer);"]
    for i in range(0, len(ids), 1000):
        steps.append("insert into temp.bench_ids values " +
                     ",".join(f"({x})" for x in ids[i:i + 1000]) + ";")
    steps += [("warm", SCAN_SQL), ("warm", POINT_SQL)]
    steps += [("scan", SCAN_SQL)] * repeats + [("point", POINT_SQL)] * repeats
    res = run_shell(db, steps, extension)
    outs = {tuple(s[2]) for s in res["scan"]}
    if len(outs) != 1:
        raise RuntimeError(f"{db}: the scans disagree: {outs}")
    return (min(cpu(s) for s in res["scan"]), min(cpu(s) for s in res["point"]),
            outs.pop())


def has_threads_argument(db, extension):
    res = run_shell(db, [("n", "select count(*) from pragma_function_list "
                               "where name = 'zstd_incremental_maintenance' and narg = 3;")],
                    extension)
    return res["n"][0][2] != ["0"]


def top_sections_chooser(plain, groups):
    """The `groups - 1` sections with the most text each get a group; the
    rest share the group 'other'."""
    res = run_shell(plain, [("big", "select group_concat(section, char(10)) from (select "
                                     "section from packages group by section order by "
                                     f"sum(length(stanza)) desc limit {groups - 1});")])
    big = [s for s in res["big"][0][2] if s]
    listed = ", ".join(sql_text(s) for s in big)
    return f"case when section in ({listed}) then section else 'other' end"


def summary(values):
    return {"median": statistics.median(values), "min": min(values), "max": max(values),
            "samples": values}


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(compare.ROOT, "build"))
    ap.add_argument("--extension", help="the extension to measure (default: the build's)")
    ap.add_argument("--baseline-extension",
                    help="another build of the extension whose reads are measured in the same "
                         "rounds, on the same databases (e.g. before a change)")
    ap.add_argument("--out", default=os.path.join(compare.ROOT, "bench", "results"))
    ap.add_argument("--work", help="folder for the databases (default BUILD_DIR/bench-ratios)")
    ap.add_argument("--size-mb", type=float, default=60,
                    help="MB of stanza text (default 60: the whole apt index on most machines)")
    ap.add_argument("--rounds", type=int, default=3, help="interleaved rounds per figure")
    ap.add_argument("--repeats", type=int, default=3, help="timed reads per round")
    ap.add_argument("--point-reads", type=int, default=20000)
    ap.add_argument("--only", help="comma-separated figures to run (default: all but dictsize)")
    ap.add_argument("--drift-rows", type=int, default=40000,
                    help="drift: rows of each corpus (the second half is measured)")
    ap.add_argument("--dict-sizes", default="100e3,250e3,500e3",
                    help="dictsize: the dictionary sizes to compare, in bytes")
    args = ap.parse_args(argv)

    extension = args.extension or os.path.join(args.build_dir, "librowpack")
    tool = os.path.join(args.build_dir, "bench", "raw_zstd_loop")
    for path in (compare.SHELL, extension + ".so", tool):
        if not os.path.exists(path):
            sys.exit(f"missing {path}: run bench/ratios.sh, which builds it")
    only = set(args.only.split(",")) if args.only else None
    work = args.work or os.path.join(args.build_dir, "bench-ratios")
    os.makedirs(work, exist_ok=True)
    os.makedirs(args.out, exist_ok=True)

    def db(name):
        return os.path.join(work, name + ".db")

    say = compare.say

    def wanted(name):
        return name in only if only is not None else name not in ("dictsize", "drift")

    say(f"building the corpus ({args.size_mb:g} MB of text) ...")
    corpus = db("corpus")
    compare.demo_corpus.build(corpus, int(args.size_mb * 1e6))
    plain = db("plain")
    shutil.copyfile(corpus, plain)
    compare.vacuum(plain)
    info = run_shell(plain, [("n", "select count(*), max(id), sum(length(cast(stanza as blob))) "
                                   "from packages;")])
    rows, max_id, value_bytes = (int(x) for x in info["n"][0][2][0].split("|"))
    ids = random.Random(20251215).choices(range(1, max_id + 1), k=args.point_reads)
    figures = {}

    if wanted("scan") or wanted("point") or wanted("threads"):
        say("level 19, one dictionary: maintenance ...")
        db19 = db("one-dict-19")
        shutil.copyfile(plain, db19)
        enable(db19, extension, 19, "'all'")
        maintain(db19, extension)
        compare.vacuum(db19, extension)
        readers = [("view", extension)]
        if args.baseline_extension:
            readers.append(("baseline", args.baseline_extension))
        ratios = {name: {"scan": [], "point": []} for name, _ in readers}
        for r in range(args.rounds):
            say(f"reads, round {r + 1} ...")
            # Rotate which goes first, so that none always meets a quieter
            # machine.
            order = [("plain", plain, extension)] + [(n, db19, e) for n, e in readers]
            order = order[r % len(order):] + order[:r % len(order)]
            t = {name: read_times(path, ext, ids, args.repeats) for name, path, ext in order}
            for name, _ in readers:
                if t["plain"][2] != t[name][2]:
                    raise RuntimeError(f"scan results differ: {t['plain'][2]} vs {t[name][2]}")
                ratios[name]["scan"].append(t["plain"][0] / t[name][0])
                ratios[name]["point"].append(t["plain"][1] / t[name][1])
        figures["scan"] = summary(ratios["view"]["scan"])
        figures["point"] = summary(ratios["view"]["point"])
        if args.baseline_extension:
            figures["scan_baseline"] = summary(ratios["baseline"]["scan"])
            figures["point_baseline"] = summary(ratios["baseline"]["point"])

    if wanted("threads"):
        db19 = db("one-dict-19")
        if has_threads_argument(db19, extension):
            speedup = []
            for r in range(args.rounds):
                times = {}
                for threads in ((1, 2) if r % 2 == 0 else (2, 1)):
                    say(f"level 19, {threads} thread(s), round {r + 1} ...")
                    times[threads] = real(maintain(
                        db19, extension,
                        f"select zstd_incremental_maintenance(null, 1, {threads});",
                        before=uncompress_steps(plain)))
                speedup.append(times[1] / times[2])
            figures["threads"] = summary(speedup)
        else:
            figures["threads"] = None

    if wanted("maint3"):
        chooser = top_sections_chooser(plain, 8)
        first, again, nodict = [], [], []
        for r in range(args.rounds):
            say(f"level 3, 8 groups and [nodict]: maintenance and raw loop, round {r + 1} ...")
            d3 = db("groups8-3")
            shutil.copyfile(plain, d3)
            enable(d3, extension, 3, chooser)
            first_s = cpu(maintain(d3, extension))
            again_s = cpu(maintain(d3, extension, before=uncompress_steps(plain)))
            raw = compare.raw_loop(tool, plain, d3, 3, 1, compare.Clock("cpu"))
            first.append(raw["raw_s"] / first_s)
            again.append(raw["raw_s"] / again_s)
            n3 = db("nodict-3")
            shutil.copyfile(plain, n3)
            enable(n3, extension, 3, "'[nodict]'")
            nodict_s = cpu(maintain(n3, extension))
            raw = compare.raw_loop(tool, plain, n3, 3, 1, compare.Clock("cpu"))
            nodict.append(raw["raw_s"] / nodict_s)
        figures["maint3_first"] = summary(first)
        figures["maint3_again"] = summary(again)
        figures["maint3_nodict"] = summary(nodict)

    if wanted("groups"):
        ratio, again_ratio = [], []
        for r in range(args.rounds):
            times, again = {}, {}
            for name, chooser in ((("one", "'all'"), ("32", "'g' || (id % 32)")) if r % 2 == 0
                                  else (("32", "'g' || (id % 32)"), ("one", "'all'"))):
                say(f"level 3, {name} group(s), round {r + 1} ...")
                path = db(f"groups-{name}")
                shutil.copyfile(plain, path)
                enable(path, extension, 3, chooser)
                times[name] = cpu(maintain(path, extension))
                # The same work with the dictionaries in place: what the
                # groups cost apart from training them.
                again[name] = cpu(maintain(path, extension, before=uncompress_steps(plain)))
            ratio.append(times["32"] / times["one"])
            again_ratio.append(again["32"] / again["one"])
        figures["groups"] = summary(ratio)
        figures["groups_again"] = summary(again_ratio)

    if wanted("insert"):
        ratio = []
        create = ("create table packages(id integer primary key, package text, section text,"
                  " stanza text);")
        insert = "insert into packages select * from src.packages;"
        for r in range(args.rounds):
            times = {}
            for name in (("plain", "view") if r % 2 == 0 else ("view", "plain")):
                say(f"inserts, {name}, round {r + 1} ...")
                path = db(f"insert-{name}")
                if os.path.exists(path):
                    os.remove(path)
                steps = [create]
                if name == "view":
                    steps.append("select zstd_enable_transparent(json_object('table', "
                                 "'packages', 'column', 'stanza', 'compression_level', 19, "
                                 "'dict_chooser', '''all'''));")
                steps += [f"attach database {sql_text(plain)} as src;", ("ins", insert),
                          ("n", "select count(*) from main.packages;")]
                res = run_shell(path, steps, extension)
                if res["n"][0][2] != [str(rows)]:
                    raise RuntimeError(f"{path}: {res['n'][0][2]} rows inserted, not {rows}")
                times[name] = cpu(res["ins"][0])
            ratio.append(times["plain"] / times["view"])
        figures["insert"] = summary(ratio)

    if wanted("reports"):
        inserts, reads = [], []
        with sqlite3.connect(plain) as source:
            stanzas = source.execute("select package, section, stanza from packages "
                                     "order by id limit 20000").fetchall()
        for r in range(args.rounds):
            say(f"reports, round {r + 1} ...")
            inserts.append(report_inserts(db, extension, stanzas, r))
            reads.append(plain_point_reads(plain, extension, ids, args.repeats, r))
        figures["insert_rows"] = summary(inserts)
        figures["plain_point_loaded"] = summary(reads)

    dict_sizes = []
    if wanted("dictsize"):
        # One dictionary for all rows, level 19, at each size: the file size
        # against the speed of reading.
        paths = {}
        for size in (float(x) for x in args.dict_sizes.split(",")):
            say(f"level 19, one dictionary of {size / 1e3:g} kB: maintenance ...")
            path = db(f"dict-{int(size)}")
            shutil.copyfile(plain, path)
            enable(path, extension, 19, "'all'", f", 'dict_size_ratio', {size / value_bytes!r}")
            maintain(path, extension)
            res = run_shell(path, [("d", "select sum(length(dict)) from _zstd_dicts where id > 0;")])
            dict_sizes.append({"target": size, "dict_bytes": int(res["d"][0][2][0]),
                               "file_bytes": compare.vacuum(path, extension), "scan_s": [],
                               "point_s": [], "plain_scan_s": [], "plain_point_s": []})
            paths[size] = path
        for r in range(args.rounds):
            say(f"reads at each dictionary size, round {r + 1} ...")
            plain_scan, plain_point, _ = read_times(plain, extension, ids, args.repeats)
            for d in dict_sizes:
                scan_s, point_s, _ = read_times(paths[d["target"]], extension, ids, args.repeats)
                d["scan_s"].append(scan_s)
                d["point_s"].append(point_s)
                d["plain_scan_s"].append(plain_scan)
                d["plain_point_s"].append(plain_point)
        figures["dictsize"] = dict_sizes

    if wanted("drift"):
        figures["drift"] = drift.measure(extension, work, args.drift_rows, 19)

    report = write_report(args, rows, value_bytes, figures)
    with open(os.path.join(args.out, "ratios.json"), "w") as f:
        json.dump({"rows": rows, "value_bytes": value_bytes, "rounds": args.rounds,
                   "figures": figures}, f, indent=2)
    with open(os.path.join(args.out, "ratios.md"), "w") as f:
        f.write(report)
    print(report)
    return 0


ROWS = [
    ("scan", "full scan through the view vs the plain table (level 19, one dictionary)",
     "≥ 0.55"),
    ("scan_baseline", "the same, baseline extension", "≥ 0.55"),
    ("point", "point reads by key through the view vs plain", "≥ 0.85"),
    ("point_baseline", "the same, baseline extension", "≥ 0.85"),
    ("maint3_first", "maintenance, level 3, 8 groups, vs raw libzstd loop, with training",
     "≥ 0.6"),
    ("maint3_again", "maintenance, level 3, 8 groups, vs raw libzstd loop, dictionaries in place",
     "≥ 0.6"),
    ("maint3_nodict", "maintenance, level 3, `[nodict]`, vs raw libzstd loop", "—"),
    ("groups", "maintenance time, 32 interleaved groups vs one group, level 3, training included",
     "≤ 1.15"),
    ("groups_again", "the same, dictionaries already in place", "—"),
    ("threads", "maintenance throughput, level 19, 2 threads vs 1 (wall-clock)", "≥ 1.7"),
    ("insert", "insert throughput through the view vs plain inserts", "—"),
    ("insert_rows", "inserts through the view vs plain, one statement per row, one transaction",
     "≥ 0.65"),
    ("plain_point_loaded", "point reads of a plain table, one statement each, extension loaded "
     "vs not", "≥ 0.98"),
]


def connect(path, extension=None):
    conn = sqlite3.connect(path, isolation_level=None)
    if extension:
        conn.enable_load_extension(True)
        conn.load_extension(extension)
        conn.enable_load_extension(False)
    return conn


def report_inserts(db, extension, stanzas, round_index):
    """Plain over view CPU time of inserting `stanzas` one statement each."""
    times = {}
    names = ("plain", "view") if round_index % 2 == 0 else ("view", "plain")
    for name in names:
        path = db(f"reports-insert-{name}")
        if os.path.exists(path):
            os.remove(path)
        conn = connect(path, extension)
        conn.execute("create table packages(id integer primary key, package text, section text,"
                     " stanza text)")
        if name == "view":
            conn.execute("select zstd_enable_transparent(json_object('table', 'packages', "
                         "'column', 'stanza', 'compression_level', 19, 'dict_chooser', "
                         "'''all'''))")
        start = time.process_time()
        conn.execute("begin")
        conn.executemany(
            "insert into packages (package, section, stanza) values (?, ?, ?)", stanzas)
        conn.execute("commit")
        times[name] = time.process_time() - start
        stored = conn.execute("select count(*) from packages").fetchone()[0]
        if stored != len(stanzas):
            raise RuntimeError(f"{name}: {stored} rows stored, not {len(stanzas)}")
        conn.close()
    return times["plain"] / times["view"]


def plain_point_reads(plain, extension, ids, repeats, round_index):
    """Without over with the extension: CPU time of point reads of a plain
    table, one statement each (best of `repeats`)."""
    best = {}
    names = ("bare", "loaded") if round_index % 2 == 0 else ("loaded", "bare")
    conns = {name: connect(plain, extension if name == "loaded" else None) for name in names}
    for _ in range(repeats):
        for name in names:
            conn = conns[name]
            start = time.process_time()
            for i in ids:
                conn.execute("select stanza from packages where id = ?", (i,)).fetchone()
            best[name] = min(best.get(name, float("inf")), time.process_time() - start)
    for conn in conns.values():
        conn.close()
    return best["bare"] / best["loaded"]


def write_report(args, rows, value_bytes, figures):
    lines = [
        "# rowpack ratios",
        "",
        f"{rows:,} rows, {value_bytes / 1e6:.1f} MB of stanza text; {args.rounds} interleaved "
        f"rounds per figure (reads: best of {args.repeats} per round, {args.point_reads:,} "
        "point reads). Median and range over the rounds.",
        "",
        "| figure | median | range | goal |",
        "|---|---:|---:|---:|",
    ]
    for key, label, goal in ROWS:
        if key not in figures and not (key.startswith("maint3") and "maint3_first" in figures):
            continue
        f = figures.get(key)
        if f is None:
            lines.append(f"| {label} | n/a (one-thread build) | | {goal} |")
            continue
        lines.append(f"| {label} | {f['median']:.2f} | {f['min']:.2f}–{f['max']:.2f} "
                     f"| {goal} |")
    if "dictsize" in figures:
        plain_size = os.path.getsize(os.path.join(args.work or os.path.join(
            args.build_dir, "bench-ratios"), "plain.db"))
        lines += [
            "",
            "Level 19, one dictionary, by dictionary size (medians over the rounds):",
            "",
            "| dictionary | file size | smaller than plain | scan MB/s | scan vs plain "
            "| point reads vs plain |",
            "|---:|---:|---:|---:|---:|---:|",
        ]
        for d in figures["dictsize"]:
            scan = statistics.median(d["scan_s"])
            lines.append(
                f"| {d['dict_bytes'] / 1e3:.0f} kB | {d['file_bytes'] / 1e6:.1f} MB "
                f"| {plain_size / d['file_bytes']:.2f}× | {value_bytes / scan / 1e6:.0f} "
                f"| {statistics.median(p / v for p, v in zip(d['plain_scan_s'], d['scan_s'])):.2f} "
                f"| {statistics.median(p / v for p, v in zip(d['plain_point_s'], d['point_s'])):.2f} |")
    if "drift" in figures:
        lines += ["", drift.report(figures["drift"], 19)]
    return "\n".join(lines) + "\n"


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

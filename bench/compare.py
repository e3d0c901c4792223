"""Comparison benchmark: rowpack against the other ways to shrink one table.

On one corpus (scripts/demo_corpus.py: a table packages(id, package, section,
stanza) built from the apt package index), each variant below is built from the
same plain table and measured against it:

  plain         the uncompressed table (the baseline);
  zlib          stanza stored as sqlar_compress(stanza) and read through a view
                that calls sqlar_uncompress: what a user of the SQLite shell can
                do without rowpack;
  rowpack       transparent compression without dictionaries ('[nodict]') and
                with one dictionary per group of sections, at levels 3 and 19;
  zstd file     the whole database file compressed by `zstd -19 --long`: the
                ratio ceiling, without random access.

Every table variant is measured through the same harness, the project's
sqlite3 shell with `.timer on`, on identical SQL: a full scan of the view or
table, and random point reads by primary key. Maintenance throughput is the
size of the uncompressed values over the time of the compression phase,
compared with a plain libzstd loop (bench/raw_zstd_loop.cc) that compresses
the same values with the same level, dictionaries and frame parameters.

Writes compare.md, compare.json and compare.png (gnuplot) to the output
folder. Run through bench/compare.sh, which builds everything first.
"""
import argparse
import json
import os
import platform
import random
import re
import resource
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import demo_corpus  # noqa: E402

SHELL = os.path.join(ROOT, ".deps", "sqlite", "bin", "sqlite3")

SCAN_SQL = "select sum(length(stanza)) from packages;"
# The ids come first (CROSS JOIN keeps that order), so every one of them is a
# lookup by primary key in the table, or in the backing table under the view.
POINT_SQL = ("select sum(length(p.stanza)) from temp.bench_ids b "
             "cross join packages p on p.id = b.id;")
RUN_TIME = re.compile(r"^Run Time: real ([0-9.]+) user ([0-9.]+) sys ([0-9.]+)$")


def say(text):
    """A progress line, on stderr, so that the report alone goes to stdout."""
    print(text, file=sys.stderr, flush=True)


def prepare_dirs(args, name):
    """The extension of args.build_dir and the benchmark's work folder
    (build/bench-NAME), both folders made, with args.out."""
    work = os.path.join(args.build_dir, "bench-" + name)
    os.makedirs(work, exist_ok=True)
    os.makedirs(args.out, exist_ok=True)
    return os.path.join(args.build_dir, "librowpack"), work


def write_report(out_dir, name, report):
    """Writes `report` to out_dir/name and prints it."""
    with open(os.path.join(out_dir, name), "w") as f:
        f.write(report)
    print(report)


def sql_text(s):
    return "'" + s.replace("'", "''") + "'"


class ShellError(RuntimeError):
    pass


def run_shell(db, steps, extension=None, env=None):
    """Runs `steps` in one shell process on `db`.

    A step is SQL text, or (name, SQL) for a timed step. Returns
    {name: [(real, cpu, output lines), ...]} in the order the steps ran.
    """
    # The shell starts with trusted_schema off, which would refuse the
    # extension's functions inside the view.
    script = [".bail on", ".mode list", ".headers off", "pragma trusted_schema=on;"]
    if extension:
        script.append(f".load {extension}")
    for step in steps:
        if isinstance(step, tuple):
            name, sql = step
            script += [f".print @@ {name}", ".timer on", sql, ".timer off"]
        else:
            script.append(step)
    proc = subprocess.run([SHELL, "-batch", db], input="\n".join(script) + "\n",
                          capture_output=True, text=True,
                          env=None if env is None else {**os.environ, **env})
    if proc.returncode != 0:
        raise ShellError(f"sqlite3 {db} failed ({proc.returncode}): {proc.stderr.strip()}")
    results, name, out = {}, None, []
    for line in proc.stdout.splitlines():
        if line.startswith("@@ "):
            name, out = line[3:], []
            continue
        m = RUN_TIME.match(line)
        if m and name is not None:
            real, user, sys_ = (float(g) for g in m.groups())
            results.setdefault(name, []).append((real, user + sys_, out))
            name = None
        elif name is not None:
            out.append(line)
    return results


class Clock:
    """Picks the measure that every time in the report uses."""

    def __init__(self, kind):
        self.kind = kind

    def pick(self, real, cpu):
        return real if self.kind == "real" else cpu

    def best(self, samples):
        return min(self.pick(real, cpu) for real, cpu, _ in samples)


def timed_child(cmd, clock, **kwargs):
    """Runs a child process; returns its time (wall or CPU of the child)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(cmd, check=True, **kwargs)
    real = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return clock.pick(real, cpu)


def vacuum(db, extension=None):
    run_shell(db, ["vacuum;"], extension)
    for suffix in ("-journal", "-wal", "-shm"):
        if os.path.exists(db + suffix):
            raise RuntimeError(f"{db}{suffix} left behind after VACUUM")
    return os.path.getsize(db)


def measure_reads(db, reference, ids, repeats, clock, extension=None):
    """Checks every value against the reference, then times scan and point reads."""
    steps = ["create temp table bench_ids(id integer);"]
    for i in range(0, len(ids), 1000):
        steps.append("insert into temp.bench_ids values " +
                     ",".join(f"({x})" for x in ids[i:i + 1000]) + ";")
    steps += [
        f"attach database {sql_text(reference)} as ref;",
        ("verify", "select count(*), (select count(*) from ref.packages), "
                   "count(*) filter (where p.stanza is not r.stanza) "
                   "from packages p left join ref.packages r using (id);"),
        "detach database ref;",
        ("warm", SCAN_SQL), ("warm", POINT_SQL),
    ]
    steps += [("scan", SCAN_SQL)] * repeats + [("point", POINT_SQL)] * repeats
    res = run_shell(db, steps, extension)
    rows, ref_rows, differ = (int(x) for x in res["verify"][0][2][0].split("|"))
    if rows != ref_rows or differ != 0:
        raise RuntimeError(f"{db}: {rows} rows against {ref_rows}, {differ} values differ")
    scan_out = {tuple(s[2]) for s in res["scan"]}
    if len(scan_out) != 1:
        raise RuntimeError(f"{db}: the scans disagree: {scan_out}")
    return {"scan_s": clock.best(res["scan"]), "point_s": clock.best(res["point"]),
            "rows_checked": rows}


def build_zlib(plain, db, clock, env=None):
    if os.path.exists(db):
        os.remove(db)
    res = run_shell(db, [
        f"attach database {sql_text(plain)} as src;",
        "create table packages_zlib(id integer primary key, package text, section text,"
        " sz integer, stanza blob);",
        ("compress", "insert into packages_zlib select id, package, section, "
                     "length(cast(stanza as blob)), sqlar_compress(cast(stanza as blob)) "
                     "from src.packages;"),
        "create view packages as select id, package, section, "
        "cast(sqlar_uncompress(stanza, sz) as text) as stanza from packages_zlib;",
        "detach database src;",
    ], env=env)
    return clock.best(res["compress"])


def build_rowpack(plain, db, level, chooser, extension, clock):
    """Enables compression, times maintenance twice, and returns the figures.

    The first pass is what a user runs: it trains the dictionaries it needs.
    Then the rows are put back uncompressed and the second pass compresses them
    with the dictionaries that now exist, the same work as the raw loop.
    """
    shutil.copyfile(plain, db)
    config = (f"json_object('table', 'packages', 'column', 'stanza', "
              f"'compression_level', {level}, 'dict_chooser', {sql_text(chooser)})")
    maintain = "select zstd_incremental_maintenance(null, 1);"
    res = run_shell(db, [
        f"select zstd_enable_transparent({config});",
        ("first", maintain),
        f"attach database {sql_text(plain)} as src;",
        "update _packages_zstd set stanza = (select o.stanza from src.packages o "
        "where o.id = _packages_zstd.id), _stanza_dict = null;",
        "detach database src;",
        ("again", maintain),
        ("pending", "select count(*) from _packages_zstd where _stanza_dict is null;"),
        ("dicts", "select count(*), coalesce(sum(length(dict)), 0) from _zstd_dicts "
                  "where id > 0;"),
        ("stored", "select sum(length(stanza)) from _packages_zstd;"),
    ], extension)
    for name in ("first", "again"):
        if res[name][0][2] != ["0"]:
            raise RuntimeError(f"{db}: maintenance returned {res[name][0][2]}")
    pending = int(res["pending"][0][2][0])
    if pending:
        raise RuntimeError(f"{db}: {pending} rows left uncompressed")
    dicts, dict_bytes = (int(x) for x in res["dicts"][0][2][0].split("|"))
    return {"first_s": clock.best(res["first"]), "again_s": clock.best(res["again"]),
            "dicts": dicts, "dict_bytes": dict_bytes,
            "stored_bytes": int(res["stored"][0][2][0])}


def raw_loop(tool, plain, db, level, repeats, clock):
    out = subprocess.run(
        [tool, "--attach", f"src={plain}", "--level", str(level), "--repeats", str(repeats), db,
         "select o.stanza, z._stanza_dict from src.packages o join _packages_zstd z using (id)"],
        check=True, capture_output=True, text=True).stdout.split()
    rows, value_bytes, compressed, real, cpu = out
    return {"raw_s": clock.pick(float(real), float(cpu)), "raw_bytes_out": int(compressed),
            "raw_rows": int(rows), "raw_bytes_in": int(value_bytes)}


def section_chooser(plain, min_bytes):
    """Sections with at least `min_bytes` of text get a dictionary each; the
    smaller ones share one dictionary, keyed 'other'."""
    res = run_shell(plain, [("big", "select group_concat(section, char(10)) from (select "
                                     "section from packages group by section having "
                                     f"sum(length(stanza)) >= {int(min_bytes)} order by 1);")])
    big = [s for s in res["big"][0][2] if s]
    if not big:
        return "'other'", big
    listed = ", ".join(sql_text(s) for s in big)
    return f"case when section in ({listed}) then section else 'other' end", big


def mb(n):
    return f"{n / 1e6:.1f} MB"


def fmt_ratio(x, unit="×"):
    return "—" if x is None else f"{x:.2f}{unit}"


def write_markdown(path, meta, results):
    plain = results["plain"]
    lines = [
        "# rowpack comparison benchmark",
        "",
        f"Corpus: {meta['rows']:,} rows of the apt package index ({mb(meta['value_bytes'])} of "
        f"`stanza` text, {meta['value_bytes'] / meta['rows']:,.0f} bytes per value on average, "
        f"{meta['sections']} sections), table "
        "`packages(id integer primary key, package, section, stanza)`; only `stanza` is "
        f"compressed. SQLite {meta['sqlite']}, zstd {meta['zstd']}, {meta['cpu']} "
        f"({meta['cores']} cores, shared). Times are {meta['clock_text']}, best of "
        f"{meta['repeats']} runs (maintenance: one run each).",
        "",
        "## Size and reads",
        "",
        "| variant | DB size | smaller than plain | full scan | scan speed vs plain "
        "| point reads | point-read speed vs plain |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for key, r in results.items():
        size = f"{mb(r['size'])}"
        smaller = fmt_ratio(plain["size"] / r["size"])
        if "scan_s" in r:
            scan = f"{meta['value_bytes'] / r['scan_s'] / 1e6:,.0f} MB/s"
            scan_ratio = fmt_ratio(plain["scan_s"] / r["scan_s"])
            point = f"{meta['point_reads'] / r['point_s']:,.0f} /s"
            point_ratio = fmt_ratio(plain["point_s"] / r["point_s"])
        else:
            scan = point = "no random access"
            scan_ratio = point_ratio = "—"
        lines.append(f"| {r['label']} | {size} | {smaller} | {scan} | {scan_ratio} | {point} "
                     f"| {point_ratio} |")
    lines += [
        "",
        "## Maintenance (compressing the values)",
        "",
        "| variant | first run (trains dictionaries) | vs raw libzstd "
        "| second run (dictionaries in place) | vs raw libzstd | raw libzstd loop "
        "| dictionaries |",
        "|---|---:|---:|---:|---:|---:|---:|",
    ]
    for key, r in results.items():
        if key == "plain":
            continue
        first = r.get("first_s")
        if first is None:
            continue
        cells = [r["label"], f"{meta['value_bytes'] / first / 1e6:.1f} MB/s"]
        if "raw_s" in r:
            raw_speed = meta["value_bytes"] / r["raw_s"]
            cells += [fmt_ratio(r["raw_s"] / first),
                      f"{meta['value_bytes'] / r['again_s'] / 1e6:.1f} MB/s",
                      fmt_ratio(r["raw_s"] / r["again_s"]),
                      f"{raw_speed / 1e6:.1f} MB/s",
                      f"{r['dicts']} ({r['dict_bytes'] / 1e3:.0f} kB)" if r["dicts"] else "none"]
        else:
            cells += ["—", "—", "—", "—", "—"]
        lines.append("| " + " | ".join(cells) + " |")
    lines += ["", "Notes:", ""] + [f"- {n}" for n in meta["notes"]] + [""]
    with open(path, "w") as f:
        f.write("\n".join(lines))


GNUPLOT = r"""
set terminal pngcairo size 1400,900 font "sans,10"
set output '{png}'
set datafile separator "\t"
set datafile missing "NaN"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.8
set grid ytics
set xtics rotate by -25 left scale 0 nomirror
set ytics nomirror
set key off
set yrange [0:*]
set offsets 0, 0, graph 0.12, 0
set multiplot layout 2,2 title "{title}" font "sans,13"
set title "Database size: times smaller than the plain table (higher is better)"
plot '{dat}' using 2:xticlabels(1) lc rgb "#4a7ab5", '' using 0:2:(sprintf("%.2f", $2)) with labels offset 0,0.8
set title "Full scan: speed relative to the plain table"
plot '{dat}' using 3:xticlabels(1) lc rgb "#5aa55a", '' using 0:3:(sprintf("%.2f", $3)) with labels offset 0,0.8
set title "Point reads by primary key: speed relative to the plain table"
plot '{dat}' using 4:xticlabels(1) lc rgb "#d08a2e", '' using 0:4:(sprintf("%.2f", $4)) with labels offset 0,0.8
set title "Maintenance: throughput relative to a raw libzstd loop"
set key top left
plot '{dat}' using 5:xticlabels(1) lc rgb "#b5504a" title "first run (trains dictionaries)", \
     '' using 6 lc rgb "#e0a09a" title "second run, dictionaries in place", \
     '' using ($0-0.2):5:(sprintf("%.2f", $5)) with labels offset 0,0.8 notitle, \
     '' using ($0+0.2):6:(sprintf("%.2f", $6)) with labels offset 0,0.8 notitle
unset multiplot
"""


def write_chart(out_dir, meta, results):
    if shutil.which("gnuplot") is None:
        print("gnuplot not found: no chart", file=sys.stderr)
        return None
    plain = results["plain"]
    dat = os.path.join(out_dir, "compare.dat")
    with open(dat, "w") as f:
        for r in results.values():
            def ratio(a, b):
                return "NaN" if a is None or b is None else f"{a / b:.4f}"
            f.write("\t".join([
                r["short"],
                ratio(plain["size"], r["size"]),
                ratio(plain.get("scan_s"), r.get("scan_s")),
                ratio(plain.get("point_s"), r.get("point_s")),
                ratio(r.get("raw_s"), r.get("first_s")),
                ratio(r.get("raw_s"), r.get("again_s")),
            ]) + "\n")
    png = os.path.join(out_dir, "compare.png")
    title = (f"rowpack vs. alternatives: {meta['rows']:,} rows, {mb(meta['value_bytes'])} of "
             f"text ({'CPU' if meta['clock'] == 'cpu' else 'wall-clock'} time)")
    script = GNUPLOT.format(png=png, dat=dat, title=title)
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return png


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    ap.add_argument("--out", default=os.path.join(ROOT, "bench", "results"),
                    help="folder for compare.md/.json/.png (default bench/results)")
    ap.add_argument("--size-mb", type=float, default=25,
                    help="MB of stanza text in the corpus (default 25)")
    ap.add_argument("--repeats", type=int, default=5, help="timed runs per read query")
    ap.add_argument("--point-reads", type=int, default=50000)
    ap.add_argument("--dict-section-bytes", type=float, default=1e6,
                    help="sections with at least this much text get their own dictionary")
    ap.add_argument("--clock", choices=("cpu", "real"), default="cpu",
                    help="cpu: user+sys time of the process doing the work (steadier on a "
                         "shared machine); real: wall-clock time")
    args = ap.parse_args(argv)

    extension = os.path.join(args.build_dir, "librowpack")
    tool = os.path.join(args.build_dir, "bench", "raw_zstd_loop")
    for path in (SHELL, extension + ".so", tool):
        if not os.path.exists(path):
            sys.exit(f"missing {path}: run bench/compare.sh, which builds it")
    work = os.path.join(args.build_dir, "bench-compare")
    os.makedirs(work, exist_ok=True)
    os.makedirs(args.out, exist_ok=True)
    clock = Clock(args.clock)

    def db(name):
        return os.path.join(work, name + ".db")

    say(f"building the corpus ({args.size_mb:g} MB of text) ...")
    corpus = db("corpus")
    demo_corpus.build(corpus, int(args.size_mb * 1e6))
    info = run_shell(corpus, [
        ("n", "select count(*), max(id), sum(length(cast(stanza as blob))), "
              "count(distinct section), sqlite_version() from packages;")])
    rows, max_id, value_bytes, sections, sqlite_version = info["n"][0][2][0].split("|")
    rows, max_id, value_bytes = int(rows), int(max_id), int(value_bytes)
    ids = random.Random(20251215).choices(range(1, max_id + 1), k=args.point_reads)

    results = {}
    plain = db("plain")
    shutil.copyfile(corpus, plain)
    size = vacuum(plain)
    say("plain table: reads ...")
    results["plain"] = {"label": "plain table", "short": "plain", "size": size,
                        **measure_reads(plain, corpus, ids, args.repeats, clock, extension)}

    say("zlib per row (sqlar_compress): compressing, reads ...")
    zlib = db("zlib")
    first = build_zlib(plain, zlib, clock)
    # zlib's compress() sets up a deflate state of about 260 kB for every
    # value; with glibc's default trim threshold the heap is grown and
    # trimmed again each time. The same build with trimming put off shows
    # what the codec itself costs.
    scratch = db("zlib-notrim")
    first_notrim = build_zlib(plain, scratch, clock,
                              env={"MALLOC_TRIM_THRESHOLD_": str(256 << 20)})
    os.remove(scratch)
    size = vacuum(zlib)
    results["zlib"] = {"label": "zlib per row (shell's `sqlar_compress`)", "short": "zlib/row",
                       "size": size, "first_s": first, "first_notrim_s": first_notrim,
                       **measure_reads(zlib, corpus, ids, args.repeats, clock, extension)}

    chooser, big = section_chooser(plain, args.dict_section_bytes)
    variants = [
        ("nodict3", "rowpack `[nodict]`, level 3", "rowpack nodict L3", 3, "'[nodict]'"),
        ("nodict19", "rowpack `[nodict]`, level 19", "rowpack nodict L19", 19, "'[nodict]'"),
        ("dict3", "rowpack, dictionary per section group, level 3", "rowpack dict L3", 3,
         chooser),
        ("dict19", "rowpack, dictionary per section group, level 19", "rowpack dict L19", 19,
         chooser),
    ]
    identical = []
    for key, label, short, level, choose in variants:
        say(f"{short}: maintenance, raw loop, reads ...")
        path = db(key)
        r = {"label": label, "short": short, "level": level,
             **build_rowpack(plain, path, level, choose, extension, clock)}
        r.update(raw_loop(tool, plain, path, level, max(1, args.repeats // 2), clock))
        identical.append(r["raw_bytes_out"] == r["stored_bytes"])
        r["size"] = vacuum(path, extension)
        r.update(measure_reads(path, corpus, ids, args.repeats, clock, extension))
        results[key] = r

    say("whole file, zstd -19 --long ...")
    zst = plain + ".zst"
    first = timed_child(["zstd", "-19", "--long", "-q", "-f", plain, "-o", zst], clock)
    unpack = timed_child(["zstd", "-d", "--long", "-q", "-c", zst], clock,
                         stdout=subprocess.DEVNULL)
    results["zstdfile"] = {"label": "whole file, `zstd -19 --long`", "short": "zstd file -19",
                           "size": os.path.getsize(zst), "file_first_s": first}

    zstd_version = subprocess.run(["zstd", "-V"], capture_output=True, text=True).stdout
    zstd_version = (re.search(r"v([0-9.]+)", zstd_version) or ["", "?"])[1]
    cpu = platform.processor() or "?"
    try:
        with open("/proc/cpuinfo") as f:
            cpu = re.search(r"model name\s*:\s*(.*)", f.read()).group(1)
    except (OSError, AttributeError):
        pass
    clock_text = ("CPU time (user + sys) of the process doing the work" if args.clock == "cpu"
                  else "wall-clock time")
    notes = [
        f"Size: the database file after VACUUM, dictionaries included; plain table "
        f"{mb(results['plain']['size'])}.",
        f"Full scan: `{SCAN_SQL}` through the table or view (MB/s of uncompressed text). "
        f"Point reads: {args.point_reads:,} random ids (fixed seed), each a lookup by primary "
        f"key: `{POINT_SQL}`. All variants run this same SQL in the same sqlite3 shell; the "
        "zlib variant's view is "
        "`select id, package, section, cast(sqlar_uncompress(stanza, sz) as text) as stanza "
        "from packages_zlib`. Before timing, every value of every variant is checked equal to "
        f"the plain table ({rows:,} rows).",
        "Maintenance: MB of uncompressed values / seconds of the compression phase. rowpack: "
        "`select zstd_incremental_maintenance(null, 1)` on the freshly enabled table, which "
        "includes training the dictionaries; the second run puts the values back uncompressed "
        "and runs it once more with the dictionaries in place, the same work as the raw loop. "
        "zlib: `insert into packages_zlib select ..., sqlar_compress(...) from plain`. "
        "Raw libzstd loop: bench/raw_zstd_loop.cc compresses the same values from memory at "
        "the same level with the same dictionaries and compact frame parameters "
        f"({'identical' if all(identical) else 'NOT identical'} output size to what rowpack "
        "stored).",
        (f"Dictionaries: chooser `section` for the {len(big)} sections with at least "
         f"{args.dict_section_bytes / 1e6:g} MB of text ({', '.join(big)}); the other "
         f"{int(sections) - len(big)} sections share one dictionary (key 'other'): "
         f"{len(big) + 1} groups." if big else
         f"Dictionaries: no section has {args.dict_section_bytes / 1e6:g} MB of text, so all "
         "rows share one dictionary (key 'other').") +
        " rowpack's defaults for dictionary size (1% of the group's text) and samples.",
        f"zlib's compression phase spends most of its time growing and trimming the heap "
        f"for the deflate state that compress() sets up for every value; with "
        f"MALLOC_TRIM_THRESHOLD_=256MiB the same insert runs at "
        f"{value_bytes / first_notrim / 1e6:.1f} MB/s.",
        f"Whole file: `zstd -19 --long` took {first:.1f}s ({mb(results['plain']['size'] / first)}"
        f"/s of file), decompressing it {unpack:.2f}s; reading any row needs that first.",
    ]
    meta = {"rows": rows, "value_bytes": value_bytes, "sections": int(sections),
            "sqlite": sqlite_version, "zstd": zstd_version, "cpu": cpu,
            "cores": os.cpu_count(), "clock": args.clock, "clock_text": clock_text,
            "repeats": args.repeats, "point_reads": args.point_reads, "chooser": chooser,
            "zstd_file_decompress_s": unpack, "notes": notes}

    md = os.path.join(args.out, "compare.md")
    write_markdown(md, meta, results)
    with open(os.path.join(args.out, "compare.json"), "w") as f:
        json.dump({"meta": meta, "results": results}, f, indent=2)
    png = write_chart(args.out, meta, results)
    say(f"wrote {md}" + (f" and {png}" if png else ""))
    with open(md) as f:
        print(f.read())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""The demonstration: compress a real corpus and show size and read speed.

With no arguments it builds a sample database from the apt package index,
compresses its text column through the rowpack command, checks every value
reads back identical, and compares size and read speed with the plain table.
With arguments (DB TABLE COLUMN [options]) it runs `rowpack compress` on the
user's own database.
"""
import os
import random
import re
import shlex
import shutil
import sqlite3
import subprocess
import sys
import time

import demo_corpus

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ROWPACK_BUILD_DIR", os.path.join(ROOT, "build"))
TOOL = os.path.join(BUILD, "rowpack")
sys.path.insert(0, os.path.join(ROOT, "python"))
import rowpack  # noqa: E402


def connect(path, load):
    db = sqlite3.connect(path)
    if load:
        rowpack.load(db)
    return db


def shown(path):
    """The path as the user would type it from the current directory."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def command(path):
    shown_path = shown(path)
    return shown_path if os.sep in shown_path else os.path.join(".", shown_path)


def sql_name(name):
    return name if re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name) else '"' + name.replace('"', '""') + '"'


def shell_word(text):
    # Double quotes read better around SQL, which has single-quoted strings.
    return f'"{text}"' if not re.search(r'["$`\\!]', text) else shlex.quote(text)


def next_steps(db, query):
    db = shlex.quote(shown(db))
    print(f"""
The compressed database is {db}. Next, try:
  {command(TOOL)} status {db}
  {command(os.path.join(ROOT, "scripts", "shell.sh"))} {db} {shell_word(query)}
(the shell loads rowpack and turns trusted_schema on, which reading a compressed
table needs).""")


def best_of(n, fn):
    best = float("inf")
    for _ in range(n):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def mb(n):
    return f"{n / 1e6:.1f} MB"


def main(argv):
    if argv:
        rc = subprocess.call([TOOL, "compress", *argv])
        if rc == 0 and len(argv) >= 3 and not argv[0].startswith("-"):
            table, column = sql_name(argv[1]), sql_name(argv[2])
            next_steps(argv[0], f"select count(*), sum(length({column})) from {table}")
        return rc

    demo_dir = os.path.join(BUILD, "demo")
    os.makedirs(demo_dir, exist_ok=True)
    packed = os.path.join(demo_dir, "packages.db")
    plain = os.path.join(demo_dir, "packages-plain.db")
    print("building the sample database from the apt package index ...", flush=True)
    demo_corpus.build(plain)
    shutil.copyfile(plain, packed)

    db = connect(plain, False)
    rows, total = db.execute("select count(*), sum(length(stanza)) from packages").fetchone()
    db.close()
    print(f"{rows} rows, {mb(total)} of text")

    # No --chooser: the command's default, one dictionary for the whole
    # column, which is what a new user gets.
    start = time.perf_counter()
    rc = subprocess.call([TOOL, "compress", packed, "packages", "stanza", "--level", "19"])
    if rc != 0:
        return rc
    elapsed = time.perf_counter() - start
    print(f"compression took {elapsed:.1f}s ({mb(total / elapsed)}/s)")

    db = connect(packed, True)
    db.execute("attach database ? as plain", (plain,))
    mismatches = db.execute(
        "select count(*) from packages p join plain.packages o using (id) "
        "where p.stanza is not o.stanza").fetchone()[0]
    missing = rows - db.execute("select count(*) from packages").fetchone()[0]
    db.execute("detach database plain")
    print(f"read-back check: {mismatches} values differ, {missing} rows missing")

    plain_db = connect(plain, False)
    scan = "select sum(length(stanza)) from packages"
    t_plain = best_of(3, lambda: plain_db.execute(scan).fetchone())
    t_packed = best_of(3, lambda: db.execute(scan).fetchone())
    ids = random.Random(1).sample(range(1, rows + 1), min(20000, rows))
    point = "select stanza from packages where id = ?"
    p_plain = best_of(3, lambda: [plain_db.execute(point, (i,)).fetchone() for i in ids])
    p_packed = best_of(3, lambda: [db.execute(point, (i,)).fetchone() for i in ids])

    size_plain, size_packed = os.path.getsize(plain), os.path.getsize(packed)
    print()
    print("| measure | plain table | rowpack | ratio |")
    print("|---|---|---|---|")
    print(f"| database size | {mb(size_plain)} | {mb(size_packed)} | "
          f"{size_plain / size_packed:.2f}× smaller |")
    print(f"| full scan | {mb(total / t_plain)}/s | {mb(total / t_packed)}/s | "
          f"{t_plain / t_packed:.2f} of plain speed |")
    print(f"| {len(ids)} point reads | {len(ids) / p_plain:,.0f}/s | {len(ids) / p_packed:,.0f}/s | "
          f"{p_plain / p_packed:.2f} of plain speed |")
    next_steps(packed, "select stanza from packages where package = 'bash' limit 1")
    return 0 if mismatches == 0 and missing == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Builds a sample database from a corpus found on every Debian machine.

One row per stanza of the apt package index (or, when apt has no lists, per
entry of the packages' Debian changelogs).
"""
import glob
import gzip
import os
import re
import sqlite3
import subprocess


def apt_stanzas():
    files = sorted(glob.glob("/var/lib/apt/lists/*_Packages*"))
    for path in files:
        if path.endswith(".diff_Index"):
            continue
        text = subprocess.run(["/usr/lib/apt/apt-helper", "cat-file", path],
                              check=True, capture_output=True).stdout.decode("utf-8", "replace")
        for stanza in text.split("\n\n"):
            stanza = stanza.strip("\n")
            if not stanza:
                continue
            fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", stanza, re.M))
            yield fields.get("Package", ""), fields.get("Section", "misc"), stanza + "\n"


def changelog_entries():
    for path in sorted(glob.glob("/usr/share/doc/*/changelog.Debian.gz")):
        package = path.split("/")[4]
        with gzip.open(path, "rt", errors="replace") as f:
            text = f.read()
        for entry in re.split(r"\n(?=\S+ \([^)]*\) )", text):
            if entry.strip():
                yield package, "changelog", entry


def build(path, limit_bytes=60_000_000):
    if os.path.exists(path):
        os.remove(path)
    db = sqlite3.connect(path)
    db.execute("pragma journal_mode=wal")
    db.execute("create table packages(id integer primary key, package text, section text,"
               " stanza text)")
    rows = apt_stanzas()
    first = next(rows, None)
    if first is None:
        rows = changelog_entries()
    else:
        db.execute("insert into packages(package, section, stanza) values (?, ?, ?)", first)
    total = 0
    batch = []
    for row in rows:
        batch.append(row)
        total += len(row[2])
        if len(batch) == 5000:
            db.executemany("insert into packages(package, section, stanza) values (?, ?, ?)", batch)
            batch.clear()
        if total >= limit_bytes:
            break
    db.executemany("insert into packages(package, section, stanza) values (?, ?, ?)", batch)
    db.commit()
    db.execute("pragma wal_checkpoint(truncate)")
    db.execute("pragma journal_mode=delete")
    db.close()

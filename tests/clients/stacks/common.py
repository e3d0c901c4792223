"""What the client-stack tests share: a database whose docs table is plain or
compressed, maintenance between the two halves of a scenario, and the
comparison of what each variant saw against the plain table.

A scenario is a function scenario(path, between) that opens `path` with its
stack, runs its statements, calls between() once halfway, and returns a
transcript: a list of (step, what the stack reported) pairs.
"""
import os
import sqlite3
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "python"))
import rowpack  # noqa: E402

SCHEMA = [
    "create table docs (id integer primary key, title text, body text)",
    "create table notes (id integer primary key, "
    "doc_id integer not null references docs(id) on delete cascade, text text)",
]

# What SQLite refuses on a view, and what the compressed view refuses rather
# than answer wrongly.
UPSERT_REFUSED = "cannot UPSERT a view"
RETURNING_REFUSED = "INSERT … RETURNING through docs cannot report the new rows"


def connect(path):
    """A connection of Python's sqlite3 with rowpack loaded."""
    db = sqlite3.connect(path, isolation_level=None)
    rowpack.load(db)
    return db


def make_database(directory, name, compressed):
    path = os.path.join(directory, name + ".db")
    db = connect(path)
    for sql in SCHEMA:
        db.execute(sql)
    # A row that a stale id would point at.
    db.execute("insert into docs (title, body) values ('seed 1', 'the first document')")
    if compressed:
        db.execute("select zstd_enable_transparent(?)", (
            '{"table": "docs", "column": "body", "compression_level": 3, '
            '"dict_chooser": "\'[nodict]\'"}',))
    db.close()
    return path


def maintain(path):
    db = connect(path)
    while db.execute("select zstd_incremental_maintenance(null, 1)").fetchone()[0]:
        pass
    compressed = db.execute(
        "select count(*) from _docs_zstd where _body_dict is not null").fetchone()[0]
    db.close()
    assert compressed > 0, "maintenance compressed nothing"


VARIANTS = (
    ("compressed", True, False),
    ("compressed, maintained halfway", True, True),
)


def run_against_plain(test, scenario):
    """Runs `scenario` on a plain table and on the compressed variants, and
    expects every variant's transcript to equal the plain table's."""
    with tempfile.TemporaryDirectory(prefix="rowpack_stack_") as directory:
        plain = scenario(make_database(directory, "plain", False), lambda: None)
        for name, compressed, maintained in VARIANTS:
            path = make_database(directory, name.replace(" ", "_").replace(",", ""), compressed)
            seen = scenario(path, (lambda p=path: maintain(p)) if maintained else (lambda: None))
            test.assertEqual(len(seen), len(plain), name)
            for (step, expected), (seen_step, got) in zip(plain, seen):
                test.assertEqual(seen_step, step, name)
                if step.startswith(REFUSED_STEP):
                    # Loud on the view, whatever the plain table did.
                    test.assertEqual(got, "refused", f"{name}: {step}")
                    test.assertNotEqual(expected, "refused", f"plain: {step}")
                else:
                    test.assertEqual(got, expected, f"{name}: {step}")
        return plain


# Steps named so are refused by the compressed view (and work on the plain
# table); scenarios run them last, once the rows have been compared.
REFUSED_STEP = "refused through the view: "


def outcome(run, refusal):
    """What a step that the view may refuse did: its result, or 'refused'
    when it failed with the view's message `refusal`."""
    try:
        return run()
    except Exception as error:  # noqa: BLE001 - each stack raises its own kind
        if refusal in str(error):
            return "refused"
        return f"failed: {type(error).__name__}: {error}"

"""rowpack.sqlalchemy.install(engine) on SQLAlchemy 1.4 (Debian's python3)
and 2.0 (.deps/venv/sqlalchemy20): rowpack on every connection, inserts
without RETURNING, and reflection that sees a compressed table as the plain
table, compared with the same schema left plain.

Run against the project's SQLite (LD_LIBRARY_PATH) with ROWPACK_EXTENSION
naming the built extension.
"""
import os
import sys
import tempfile
import unittest

import sqlalchemy as sa
from sqlalchemy import event, orm
from sqlalchemy.ext.automap import automap_base

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))
import rowpack.sqlalchemy  # noqa: E402

SA2 = sa.__version__.startswith("2.")

SCHEMA = [
    "create table authors (id integer primary key, name text not null unique)",
    "create table docs (id integer primary key, "
    "author_id integer references authors(id) on delete set null, "
    "slug text not null unique check (length(slug) > 0), "
    "title text not null default 'untitled', body text, "
    "unique (author_id, title))",
    "create index docs_title on docs(title desc)",
    "create unique index docs_slug_title on docs(slug, title)",
    "create table notes (id integer primary key, "
    "doc_id integer not null references docs(id) on delete cascade, text text)",
    "insert into authors (name) values ('ann')",
    "insert into docs (author_id, slug, body) values (1, 'first', 'the first document')",
]
ENABLE = ('{"table": "docs", "column": "body", "compression_level": 3, '
          '"dict_chooser": "\'[nodict]\'"}')


def make_engine(path, compressed, schema=SCHEMA):
    engine = rowpack.sqlalchemy.install(sa.create_engine(f"sqlite:///{path}"))
    conn = engine.raw_connection()
    try:
        for sql in schema:
            conn.execute(sql)
        conn.commit()
        if compressed:
            conn.execute("select zstd_enable_transparent(?)", (ENABLE,))
    finally:
        conn.close()
    return engine


def reflected(engine, automap=True):
    """Everything the Inspector tells of the database, comparable."""
    insp = sa.inspect(engine)
    seen = {"tables": insp.get_table_names(), "views": insp.get_view_names()}
    for table in seen["tables"]:
        seen[table] = {
            "columns": [(c["name"], repr(c["type"]), c["nullable"], c["default"],
                         c.get("primary_key")) for c in insp.get_columns(table)],
            "pk": insp.get_pk_constraint(table),
            "foreign keys": insp.get_foreign_keys(table),
            "indexes": sorted(insp.get_indexes(table), key=lambda i: i["name"]),
            "unique": insp.get_unique_constraints(table),
        }
        if SA2:
            # 1.4 reads CHECK constraints out of the CREATE TABLE text with a
            # greedy pattern, which returns the rest of the text after the
            # first CHECK; the backing table's text has more in it.
            seen[table]["check"] = insp.get_check_constraints(table)
    if not automap:
        return seen
    base = automap_base()
    base.prepare(autoload_with=engine)
    seen["automap"] = {name: [c.name for c in sa.inspect(cls).primary_key]
                       for name, cls in base.classes.items()}
    return seen


class RowpackSqlAlchemy(unittest.TestCase):
    maxDiff = None
    def setUp(self):
        directory = tempfile.TemporaryDirectory(prefix="rowpack_sqlalchemy_")
        self.addCleanup(directory.cleanup)
        self.plain = make_engine(os.path.join(directory.name, "plain.db"), False)
        self.compressed = make_engine(os.path.join(directory.name, "compressed.db"), True)
        for engine in (self.plain, self.compressed):
            self.addCleanup(engine.dispose)

    def test_reflection_sees_the_plain_table(self):
        plain = reflected(self.plain)
        self.assertEqual(plain["docs"]["pk"]["constrained_columns"], ["id"])
        self.assertEqual(set(plain["automap"]), {"authors", "docs", "notes"})
        with self.compressed.connect() as conn:
            # The view and rowpack's tables are there to hide.
            names = {r[0] for r in conn.exec_driver_sql("select name from sqlite_master")}
            self.assertTrue({"_docs_zstd", "_zstd_dicts", "_zstd_configs"} <= names, names)
        self.assertEqual(reflected(self.compressed), plain)
        conn = self.compressed.raw_connection()
        while conn.execute("select zstd_incremental_maintenance(null, 1)").fetchone()[0]:
            pass
        conn.close()
        self.assertEqual(reflected(self.compressed), plain)
        # A table reflected through autoload_with gets its key and writes by it.
        docs = sa.Table("docs", sa.MetaData(), autoload_with=self.compressed)
        with self.compressed.begin() as conn:
            new = conn.execute(docs.insert().values(slug="second", body="b"))
            self.assertEqual(tuple(new.inserted_primary_key), (2,))
            self.assertEqual(conn.execute(docs.update().where(docs.c.id == 2)
                                          .values(body="c")).rowcount, 1)

    def test_inserts_report_their_ids_without_returning(self):
        base = automap_base()
        base.prepare(autoload_with=self.compressed)
        Doc = base.classes.docs
        sent = []
        event.listen(self.compressed, "before_cursor_execute",
                     lambda conn, cur, statement, *rest: sent.append(statement))
        with orm.Session(self.compressed) as session:
            docs = [Doc(slug=f"s{i}", body=f"body {i}") for i in range(3)]
            session.add_all(docs)
            session.flush()
            self.assertEqual([d.id for d in docs], [2, 3, 4])
            session.commit()
        with self.compressed.begin() as conn:
            new = conn.execute(Doc.__table__.insert().values(slug="core", body="x"))
            self.assertEqual(tuple(new.inserted_primary_key), (5,))
        inserts = [s for s in sent if s.lstrip().lower().startswith("insert")]
        self.assertEqual(len(inserts), 4, inserts)
        self.assertFalse([s for s in inserts if "returning" in s.lower()], inserts)
        if SA2:
            # Asked for by name, RETURNING still goes to a plain table.
            authors = sa.Table("authors", sa.MetaData(), autoload_with=self.plain)
            with self.plain.begin() as conn:
                got = conn.execute(authors.insert().values(name="bo").returning(authors.c.id))
                self.assertEqual(got.all(), [(2,)])

    def test_every_connection_has_rowpack(self):
        with self.compressed.connect() as first, self.compressed.connect() as second:
            for conn in (first, second):
                self.assertEqual(conn.exec_driver_sql(
                    "select zstd_decompress(zstd_compress('x'), 1)").scalar(), "x")


if __name__ == "__main__":
    unittest.main()

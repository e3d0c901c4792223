"""rowpack.alembic with Alembic on SQLAlchemy 2.0 (.deps/venv/sqlalchemy20) and
1.4 (.deps/venv/sqlalchemy14):
autogenerate proposes nothing for a compressed table that its model matches,
and each migration operation on a compressed table gives the schema and rows
that it gives on the plain table.

Run against the project's SQLite (LD_LIBRARY_PATH) with ROWPACK_EXTENSION
naming the built extension.
"""
import os
import tempfile
import unittest

import sqlalchemy as sa
from alembic.autogenerate import compare_metadata
from alembic.migration import MigrationContext
from alembic.operations import Operations

from sqlalchemy_rowpack_test import ENABLE, make_engine, reflected
import rowpack.alembic

rowpack.alembic.install()

SCHEMA = [
    "create table docs (id integer not null primary key, slug text not null unique, "
    "title text not null default 'untitled', body text, note text)",
    "create index docs_title on docs(title)",
    "create table notes (id integer not null primary key, "
    "doc_id integer not null references docs(id), text text)",
    "insert into docs (slug, title, body, note) values ('a', 'first', 'the first body', 'n1'), "
    "('b', 'second', 'the second body', null)",
    "insert into notes (doc_id, text) values (1, 'on the first'), (2, 'on the second')",
]

metadata = sa.MetaData()
sa.Table("docs", metadata,
         sa.Column("id", sa.Integer, primary_key=True),
         sa.Column("slug", sa.Text, nullable=False, unique=True),
         sa.Column("title", sa.Text, nullable=False, server_default=sa.text("'untitled'"),
                   index=False),
         sa.Column("body", sa.Text),
         sa.Column("note", sa.Text),
         sa.Index("docs_title", "title"))
sa.Table("notes", metadata,
         sa.Column("id", sa.Integer, primary_key=True),
         sa.Column("doc_id", sa.Integer, sa.ForeignKey("docs.id"),
                   nullable=False),
         sa.Column("text", sa.Text))


def batch(recreate, *changes):
    def run(op):
        with op.batch_alter_table("docs", recreate=recreate) as b:
            for change in changes:
                change(b)
    return run


OPERATIONS = [  # name, what the migration does
    ("add_column", lambda op: op.add_column(
        "docs", sa.Column("extra", sa.Integer, nullable=False, server_default="7"))),
    ("drop_column", lambda op: op.drop_column("docs", "note")),
    ("drop_column, compressed", lambda op: op.drop_column("docs", "body")),
    ("alter_column rename", lambda op: op.alter_column("docs", "title", new_column_name="heading")),
    ("alter_column rename, compressed",
     lambda op: op.alter_column("docs", "body", new_column_name="content")),
    ("create_index", lambda op: op.create_index("docs_note", "docs", ["note", "slug"])),
    ("create_index, unique", lambda op: op.create_index("docs_slug_title", "docs",
                                                          ["slug", "title"], unique=True)),
    ("drop_index", lambda op: op.drop_index("docs_title", table_name="docs")),
    ("drop_index, no table", lambda op: op.drop_index("docs_title")),
    ("rename_table", lambda op: op.rename_table("docs", "papers")),
    ("batch, add", batch("auto", lambda b: b.add_column(sa.Column("extra", sa.Text)),
                         lambda b: b.create_index("docs_extra", ["extra"]))),
    ("batch, alter type and nullability", batch(
        "auto", lambda b: b.alter_column("title", type_=sa.String(40), nullable=True),
        lambda b: b.alter_column("note", type_=sa.Integer))),
    ("batch, drop an indexed column", batch(
        "auto", lambda b: b.drop_index("docs_title"), lambda b: b.drop_column("title"))),
    ("batch, rename and index", batch(
        "auto", lambda b: b.alter_column("note", new_column_name="remark"),
        lambda b: b.create_index("docs_slug_title", ["slug", "title"]))),
    ("batch, recreate always", batch("always")),
]


def rows(engine):
    with engine.connect() as conn:
        names = sa.inspect(conn).get_table_names()
        found = {t: conn.exec_driver_sql(f'select * from "{t}" order by 1').fetchall()
                 for t in ("docs", "papers", "notes") if t in names}
        found["checks"] = [conn.exec_driver_sql(p).fetchall() for p in
                           ("pragma integrity_check", "pragma foreign_key_check")]
    return found


def stored_values(engine):
    """The compressed column's stored bytes and dictionary ids, by row."""
    with engine.connect() as conn:
        return conn.exec_driver_sql(
            "select id, body, _body_dict from _docs_zstd order by id").fetchall()


class RowpackAlembic(unittest.TestCase):
    maxDiff = None
    def setUp(self):
        directory = tempfile.TemporaryDirectory(prefix="rowpack_alembic_")
        self.addCleanup(directory.cleanup)
        self.directory = directory.name

    def engines(self, name):
        engines = [make_engine(os.path.join(self.directory, f"{name}-{kind}.db"), kind, SCHEMA)
                   for kind in (False, True)]
        for engine in engines:
            self.addCleanup(engine.dispose)
        # The compressed one with its values compressed.
        conn = engines[1].raw_connection()
        while conn.execute("select zstd_incremental_maintenance(null, 1)").fetchone()[0]:
            pass
        conn.close()
        return engines

    def test_include_name(self):
        for name, type_, included in [("docs", "table", True), ("_docs_zstd", "table", False),
                                      ("_zstd_dicts", "table", False),
                                      ("_zstd_configs", "table", False),
                                      ("_zstd_group_dicts", "table", False),
                                      ("_docs_zstd", "index", True), ("notes", "table", True)]:
            with self.subTest(name=name, type_=type_):
                self.assertEqual(rowpack.alembic.include_name(name, type_, {}), included)

    def test_autogenerate_proposes_nothing(self):
        plain, compressed = self.engines("autogenerate")
        for engine in (plain, compressed):
            with engine.connect() as conn:
                context = MigrationContext.configure(conn, opts={
                    "include_name": rowpack.alembic.include_name, "compare_type": True,
                    "compare_server_default": True})
                self.assertEqual(compare_metadata(context, metadata), [], engine.url)

    def test_operations_as_on_the_plain_table(self):
        for name, migrate in OPERATIONS:
            with self.subTest(name):
                self.check_as_on_the_plain_table(name, migrate)

    @unittest.expectedFailure
    def test_drop_table_as_on_the_plain_table(self):
        # The extension's DROP TABLE leaves the keys of other tables on the
        # backing table's name (notes references "_docs_zstd"), where the
        # plain table's leave them on docs: a table made again as docs is
        # not what they reference.
        self.check_as_on_the_plain_table("drop_table", lambda op: op.drop_table("docs"))

    def check_as_on_the_plain_table(self, name, migrate):
        seen = []
        plain, compressed = self.engines(name.replace(" ", "_").replace(",", ""))
        stored = stored_values(compressed)
        self.assertEqual([d is not None for _, _, d in stored], [True, True])  # compressed
        for engine in (plain, compressed):
            with engine.begin() as conn:
                migrate(Operations(MigrationContext.configure(conn)))
            seen.append((reflected(engine, automap=False), rows(engine)))
        (plain_schema, plain_rows), (schema, got_rows) = seen
        if "compressed" not in name and "table" not in name:
            # Compressed values are carried over as stored, never compressed again.
            self.assertEqual(stored_values(compressed), stored)
        self.assertEqual(plain_rows["checks"][0], [("ok",)])
        self.assertEqual(schema, plain_schema)
        self.assertEqual(got_rows, plain_rows)


if __name__ == "__main__":
    unittest.main()

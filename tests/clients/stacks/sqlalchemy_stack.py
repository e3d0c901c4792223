"""SQLAlchemy, Core and ORM, with rowpack.sqlalchemy.install(engine): 1.4
(Debian's python3; and .deps/venv/sqlalchemy14 with Alembic) and 2.0 with
Alembic (.deps/venv/sqlalchemy20). On a
compressed table, as on the plain one: the ids of new objects,
relationships by those ids, the counts that its stale-row checks and bulk
statements rely on, INSERT OR IGNORE/REPLACE, a rollback, the reflected key,
and (with Alembic) one migration through its own upgrade command."""
import os
import tempfile
import textwrap
import unittest
import warnings

import sqlalchemy as sa
from sqlalchemy import event, orm

import common
import rowpack.sqlalchemy

try:
    import alembic.command
    import alembic.config
except ImportError:  # Debian's python3 has SQLAlchemy 1.4 but no Alembic
    alembic = None

warnings.filterwarnings("ignore", category=sa.exc.SADeprecationWarning)

Base = orm.declarative_base()


class Doc(Base):
    __tablename__ = "docs"
    id = sa.Column(sa.Integer, primary_key=True)
    title = sa.Column(sa.Text)
    body = sa.Column(sa.Text)
    notes = orm.relationship("Note", back_populates="doc", cascade="all, delete-orphan",
                             passive_deletes=True)


class Note(Base):
    __tablename__ = "notes"
    id = sa.Column(sa.Integer, primary_key=True)
    doc_id = sa.Column(sa.Integer, sa.ForeignKey("docs.id", ondelete="CASCADE"), nullable=False)
    text = sa.Column(sa.Text)
    doc = orm.relationship("Doc", back_populates="notes")


ENV_PY = """
import sqlalchemy as sa
from alembic import context
import rowpack.alembic, rowpack.sqlalchemy

rowpack.alembic.install()
engine = rowpack.sqlalchemy.install(sa.create_engine(context.config.get_main_option("sqlalchemy.url")))
with engine.connect() as connection:
    context.configure(connection=connection, include_name=rowpack.alembic.include_name)
    with context.begin_transaction():
        context.run_migrations()
"""

# Add a field, rename a field, add an index, change a type (batch mode, as
# SQLite needs for that).
MIGRATION = '''
import sqlalchemy as sa
from alembic import op

revision = "0001"
down_revision = None


def upgrade():
    op.add_column("docs", sa.Column("rating", sa.Integer, nullable=False, server_default="3"))
    op.alter_column("docs", "title", new_column_name="heading")
    op.create_index("docs_heading", "docs", ["heading"])
    with op.batch_alter_table("docs") as batch:
        batch.alter_column("rating", type_=sa.Text, existing_type=sa.Integer)
'''


def migrate(path):
    with tempfile.TemporaryDirectory(prefix="rowpack_alembic_") as scripts:
        os.mkdir(os.path.join(scripts, "versions"))
        with open(os.path.join(scripts, "env.py"), "w") as f:
            f.write(ENV_PY)
        with open(os.path.join(scripts, "versions", "0001_change_docs.py"), "w") as f:
            f.write(textwrap.dedent(MIGRATION))
        config = alembic.config.Config()
        config.set_main_option("script_location", scripts)
        config.set_main_option("sqlalchemy.url", f"sqlite:///{path}")
        alembic.command.upgrade(config, "head")


def engine_for(path):
    engine = rowpack.sqlalchemy.install(sa.create_engine(f"sqlite:///{path}"))

    @event.listens_for(engine, "connect")
    def _foreign_keys(dbapi_connection, _record):
        dbapi_connection.execute("pragma foreign_keys = on")

    return engine


def schema(engine):
    insp = sa.inspect(engine)
    return {t: ([(c["name"], repr(c["type"]), c["nullable"], c["default"])
                 for c in insp.get_columns(t)],
                insp.get_pk_constraint(t)["constrained_columns"],
                sorted((i["name"], i["column_names"], bool(i["unique"]))
                       for i in insp.get_indexes(t)),
                [(k["constrained_columns"], k["referred_table"], k["referred_columns"])
                 for k in insp.get_foreign_keys(t)])
            for t in insp.get_table_names()}


def scenario(path, between):
    engine = engine_for(path)
    docs = Doc.__table__
    t = []
    # Core: inserted_primary_key and rowcount.
    with engine.begin() as conn:
        result = conn.execute(docs.insert().values(title="core", body="by core"))
        t.append(("core insert", (tuple(result.inserted_primary_key), result.rowcount)))
        result = conn.execute(docs.insert(), [{"title": f"m{i}", "body": "many"} for i in range(3)])
        t.append(("core executemany", result.rowcount))
        result = conn.execute(docs.update().where(docs.c.title.like("m%")).values(body="all"))
        t.append(("core update", result.rowcount))
        for verb, row in (("OR IGNORE", {"id": 2, "title": "ignored"}),
                          ("OR IGNORE", {"id": 40, "title": "forty"}),
                          ("OR REPLACE", {"id": 40, "title": "forty", "body": "replaced"})):
            result = conn.execute(docs.insert().prefix_with(verb), row)
            t.append((f"insert {verb} {row['id']}",
                      (tuple(result.inserted_primary_key), result.rowcount)))

    # ORM: a parent, its children by the parent's new id, save after create.
    with orm.Session(engine) as session:
        parent = Doc(title="parent", body="a parent",
                     notes=[Note(text="child a"), Note(text="child b")])
        session.add(parent)
        session.commit()
        t.append(("orm parent", parent.id))
        t.append(("orm children", sorted((n.id, n.doc_id) for n in parent.notes)))
        parent.title = "parent, saved again"
        session.commit()
        made = Doc(title="made and deleted", body="short lived")
        session.add(made)
        session.flush()
        made_id = made.id
        session.delete(made)
        session.commit()
        t.append(("orm deleted object", made_id))
        merged = session.merge(Doc(id=parent.id, title="merged", body="merged body"))
        session.commit()
        t.append(("orm merge", merged.id))
        bulk = [Doc(title=f"bulk {i}", body=f"bulk body {i}") for i in range(4)]
        session.add_all(bulk)
        session.commit()
        t.append(("orm bulk add", [d.id for d in bulk]))
        session.bulk_insert_mappings(Doc, [{"title": "mapping", "body": f"m {i}"} for i in range(2)])
        session.commit()
        # Rolled back: neither the row nor its child stays, and the next id
        # is what it would have been.
        gone = Doc(title="rolled back", body="never kept", notes=[Note(text="nor this")])
        session.add(gone)
        session.flush()
        t.append(("before the rollback", gone.id))
        session.rollback()
        again = Doc(title="after the rollback", body="kept")
        session.add(again)
        session.commit()
        t.append(("after the rollback", again.id))
    between()
    with orm.Session(engine) as session:
        doc = session.get(Doc, 1)
        doc.body = "updated after"
        session.commit()
        t.append(("orm query update",
                  session.query(Doc).filter(Doc.id > 1).update({"title": "bulk"},
                                                                synchronize_session=False)))
        t.append(("orm query delete",
                  session.query(Doc).filter(Doc.title == "bulk", Doc.body == "all")
                  .delete(synchronize_session=False)))
        session.commit()
        gone = session.get(Doc, doc.id)
        session.delete(gone)
        session.commit()
    reflected = sa.Table("docs", sa.MetaData(), autoload_with=engine)
    t.append(("reflected key", [c.name for c in reflected.primary_key]))
    t.append(("schema", schema(engine)))

    def contents():
        with engine.connect() as conn:
            t.append(("rows", [tuple(r) for r in conn.execute(sa.text(
                "select * from docs order by id"))]))
            t.append(("notes", [tuple(r) for r in conn.execute(sa.text(
                "select * from notes order by id"))]))
            t.append(("checks", [conn.exec_driver_sql(p).fetchall() for p in
                                 ("pragma integrity_check", "pragma foreign_key_check")]))
    contents()
    if alembic is not None:
        engine.dispose()
        migrate(path)
        t.append(("schema after the migration", schema(engine)))
        contents()
        with engine.begin() as conn:
            new = conn.execute(sa.text("insert into docs (heading, body) values ('late', 'x')"))
            t.append(("insert after the migration", new.lastrowid))
    engine.dispose()
    return t


class SqlAlchemy(unittest.TestCase):
    def test_core_and_orm_as_on_a_plain_table(self):
        plain = dict(common.run_against_plain(self, scenario))
        self.assertEqual(plain["core insert"], ((2,), 1))
        self.assertEqual(plain["core executemany"], 3)
        self.assertEqual(plain["orm parent"], 41)
        self.assertEqual(plain["reflected key"], ["id"])
        self.assertEqual(plain["before the rollback"], plain["after the rollback"])
        if alembic is not None:
            columns = [c[0] for c in plain["schema after the migration"]["docs"][0]]
            self.assertEqual(columns, ["id", "heading", "body", "rating"])


if __name__ == "__main__":
    unittest.main()

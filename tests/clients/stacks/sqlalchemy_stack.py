"""SQLAlchemy 1.4, Core and ORM, on a compressed table: the ids of new
objects, relationships by those ids, and the counts that its stale-row
checks and bulk statements rely on, as on the plain table."""
import unittest
import warnings

import sqlalchemy as sa
from sqlalchemy import event, orm

import common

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


def engine_for(path):
    engine = sa.create_engine(f"sqlite:///{path}")

    @event.listens_for(engine, "connect")
    def _load(dbapi_connection, _record):
        common.rowpack.load(dbapi_connection)
        dbapi_connection.execute("pragma foreign_keys = on")

    return engine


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
    with engine.connect() as conn:
        t.append(("rows", [tuple(r) for r in conn.execute(sa.text(
            "select * from docs order by id"))]))
        t.append(("notes", [tuple(r) for r in conn.execute(sa.text(
            "select * from notes order by id"))]))
    engine.dispose()
    return t


class SqlAlchemy(unittest.TestCase):
    def test_core_and_orm_as_on_a_plain_table(self):
        plain = dict(common.run_against_plain(self, scenario))
        self.assertEqual(plain["core insert"], ((2,), 1))
        self.assertEqual(plain["core executemany"], 3)
        self.assertEqual(plain["orm parent"], 6)


if __name__ == "__main__":
    unittest.main()

"""peewee on a compressed table: create() ids, save() after create(), and
the counts of its queries, as on the plain table."""
import unittest

import peewee as pw

import common


class Database(pw.SqliteDatabase):
    def _add_conn_hooks(self, conn):
        common.rowpack.load(conn)
        super()._add_conn_hooks(conn)


db = Database(None, pragmas={"foreign_keys": 1})


class Doc(pw.Model):
    title = pw.TextField(null=True)
    body = pw.TextField(null=True)

    class Meta:
        database = db
        table_name = "docs"


class Note(pw.Model):
    doc = pw.ForeignKeyField(Doc, column_name="doc_id", backref="notes", on_delete="CASCADE")
    text = pw.TextField(null=True)

    class Meta:
        database = db
        table_name = "notes"


def scenario(path, between):
    db.init(path, pragmas={"foreign_keys": 1})
    db.connect()
    t = []
    parent = Doc.create(title="parent", body="a parent")
    t.append(("create", parent.id))
    note = Note.create(doc=parent, text="child")
    t.append(("child", (note.id, note.doc_id)))
    parent.title = "saved after create"
    t.append(("save after create", parent.save()))
    t.append(("insert many", Doc.insert_many(
        [{"title": f"m{i}", "body": "many"} for i in range(3)]).execute()))
    t.append(("insert or ignore", Doc.insert(id=parent.id, title="x").on_conflict_ignore()
              .execute()))
    t.append(("replace", Doc.replace(id=40, title="forty", body="r").execute()))
    db.close()
    between()
    db.connect()
    t.append(("update", Doc.update(body="changed").where(Doc.title.startswith("m")).execute()))
    t.append(("delete", Doc.delete().where(Doc.title == "m0").execute()))
    t.append(("delete instance", parent.delete_instance()))
    t.append(("rows", list(Doc.select().order_by(Doc.id).tuples())))
    t.append(("notes", list(Note.select().order_by(Note.id).tuples())))
    db.close()
    return t


class Peewee(unittest.TestCase):
    def test_models_as_on_a_plain_table(self):
        plain = dict(common.run_against_plain(self, scenario))
        self.assertEqual(plain["create"], 2)
        self.assertEqual(plain["save after create"], 1)
        self.assertEqual(plain["update"], 3)


if __name__ == "__main__":
    unittest.main()

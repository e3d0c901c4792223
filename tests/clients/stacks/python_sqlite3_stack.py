"""Python's sqlite3 module on a compressed table: every lastrowid and rowcount
as on the plain table."""
import unittest

import common


def scenario(path, between):
    db = common.connect(path)
    db.execute("pragma foreign_keys = on")
    cur = db.cursor()
    t = []

    def step(name, sql, params=()):
        cur.execute(sql, params)
        t.append((name, (cur.lastrowid, cur.rowcount, cur.fetchall())))

    db.execute("insert into notes (doc_id, text) values (1, 'of the seed')")
    step("parent", "insert into docs (title, body) values (?, ?)", ("parent", "a parent"))
    parent = cur.lastrowid
    for text in ("child a", "child b"):
        step("child", "insert into notes (doc_id, text) values (?, ?)", (parent, text))
    cur.executemany("insert into docs (title, body) values (?, ?)",
                    [(f"many {i}", f"body {i}") for i in range(3)])
    t.append(("executemany", (cur.lastrowid, cur.rowcount)))
    step("or ignore, existing", "insert or ignore into docs (id, title) values (?, 'x')", (parent,))
    step("or ignore, new", "insert or ignore into docs (id, title) values (40, 'forty')")
    step("or replace", "insert or replace into docs (id, title, body) values (40, 'forty', 'r')")
    step("update one", "update docs set body = 'changed' where id = ?", (parent,))
    step("update all", "update docs set title = title || '!'")
    step("returning from an update", "update docs set title = 'fifty' where id = 40 returning id")
    step("given id", "insert into docs (id, title) values (50, 'fifty')")
    between()
    step("update after", "update docs set body = body || ' again' where id > 1")
    step("delete none", "delete from docs where id = 999")
    step("delete parent", "delete from docs where id = ?", (parent,))
    t.append(("children left", db.execute("select count(*) from notes").fetchone()))
    cur.executemany("update docs set body = ? where id = ?", [("x", 40), ("y", 50), ("z", 999)])
    t.append(("executemany update", (cur.lastrowid, cur.rowcount)))
    step("insert after", "insert into docs (title, body) values ('late', 'a late one')")
    t.append(("rows", db.execute("select * from docs order by id").fetchall()))
    t.append(("notes", db.execute("select * from notes order by id").fetchall()))

    t.append((common.REFUSED_STEP + "upsert", common.outcome(
        lambda: db.execute("insert into docs (id, title) values (1, 'u') on conflict (id) do "
                           "update set title = excluded.title").rowcount,
        common.UPSERT_REFUSED)))
    for given_id in ("", "60, "):
        t.append((common.REFUSED_STEP + f"insert returning, id '{given_id}'", common.outcome(
            lambda: db.execute(f"insert into docs ({'id, ' if given_id else ''}title) values "
                               f"({given_id}'g') returning id").fetchall(),
            common.RETURNING_REFUSED)))
    db.close()
    return t


class PythonSqlite3(unittest.TestCase):
    def test_ids_and_counts_as_on_a_plain_table(self):
        plain = common.run_against_plain(self, scenario)
        # The scenario shows what it must: ids of new rows, and counts.
        self.assertEqual(dict(plain)["parent"][:2], (2, 1))
        self.assertEqual(dict(plain)["update all"][1], 6)


if __name__ == "__main__":
    unittest.main()

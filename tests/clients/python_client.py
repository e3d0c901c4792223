"""Transparent compression driven from Python's sqlite3 module.

Run with Debian's python3 against the project's SQLite (LD_LIBRARY_PATH) and
ROWPACK_EXTENSION naming the built extension.
"""
import os
import random
import sqlite3
import sys
import unittest

EXTENSION = os.environ["ROWPACK_EXTENSION"]


def document(rng, i):
    words = ["alpha", "beta", "gamma", "delta", "service", "request", "latency", "user",
             "cache", "miss", "hit", "error", "timeout", "payload", "region"]
    body = " ".join(rng.choice(words) for _ in range(120))
    return f'{{"id": {i}, "kind": "event", "seq": {rng.randrange(10**9)}, "text": "{body}"}}'


class PythonClient(unittest.TestCase):
    def test_enable_insert_maintain_read_update(self):
        self.assertGreaterEqual(sqlite3.sqlite_version_info, (3, 49, 1))
        db = sqlite3.connect(":memory:", isolation_level=None)
        db.enable_load_extension(True)
        db.load_extension(EXTENSION)
        rng = random.Random(3)
        db.execute("create table docs(id integer primary key, body text)")
        originals = {i: document(rng, i) for i in range(1, 1401)}
        db.executemany("insert into docs values (?, ?)", list(originals.items())[:700])

        config = ('{"table": "docs", "column": "body", "compression_level": 3, "dict_chooser":'
                  ' "case when id % 2 = 0 then \'even\' else \'[nodict]\' end"}')
        self.assertEqual(db.execute("select zstd_enable_transparent(?)", (config,)).fetchone()[0],
                         "Done!")
        # Writes through the old table name keep working.
        db.executemany("insert into docs values (?, ?)", list(originals.items())[700:])
        self.assertEqual(db.execute("select zstd_incremental_maintenance(null, 1)").fetchone()[0], 0)

        pending = db.execute("select count(*) from _docs_zstd where _body_dict is null").fetchone()
        self.assertEqual(pending[0], 0)
        dict_ids = dict(db.execute(
            "select chooser_key, id from _zstd_dicts where chooser_key = 'even'").fetchall())
        self.assertIn("even", dict_ids)
        kinds = dict(db.execute(
            "select _body_dict, count(*) from _docs_zstd group by _body_dict").fetchall())
        self.assertEqual(kinds, {-1: 700, dict_ids["even"]: 700})
        stored = db.execute("select sum(length(body)) from _docs_zstd").fetchone()[0]
        self.assertLess(stored, sum(len(v) for v in originals.values()) / 2)

        self.assertEqual(dict(db.execute("select id, body from docs").fetchall()), originals)

        db.execute("update docs set body = 'changed' where id = 2")
        self.assertEqual(db.execute("select body from docs where id = 2").fetchone()[0], "changed")
        self.assertIsNone(
            db.execute("select _body_dict from _docs_zstd where id = 2").fetchone()[0])
        self.assertEqual(db.execute("select zstd_incremental_maintenance(null, 1)").fetchone()[0], 0)
        self.assertEqual(db.execute("select body from docs where id = 2").fetchone()[0], "changed")
        self.assertEqual(db.execute("select _body_dict from _docs_zstd where id = 2").fetchone()[0],
                         dict_ids["even"])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

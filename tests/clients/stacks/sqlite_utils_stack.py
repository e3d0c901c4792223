"""sqlite-utils on a compressed table: it sees a view and refuses to write
to it, loudly and before writing anything; reads work."""
import tempfile
import unittest

import sqlite_utils

import common


class SqliteUtils(unittest.TestCase):
    def test_writes_fail_loudly_and_reads_work(self):
        with tempfile.TemporaryDirectory(prefix="rowpack_stack_") as directory:
            path = common.make_database(directory, "utils", True)
            conn = common.connect(path)
            db = sqlite_utils.Database(conn)
            self.assertIn("docs", db.view_names())
            docs = db["docs"]
            self.assertIsInstance(docs, sqlite_utils.db.View)
            with self.assertRaisesRegex(AttributeError, "'View' object has no attribute 'insert'"):
                db.table("docs").insert({"title": "x", "body": "y"})
            self.assertEqual(conn.execute("select count(*) from docs").fetchone()[0], 1)
            self.assertEqual(list(docs.rows)[0]["body"], "the first document")
            conn.close()


if __name__ == "__main__":
    unittest.main()

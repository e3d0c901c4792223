"""Transparent compression driven from Python's sqlite3 module, loaded through
the project's loader module (python/rowpack).

Run with Debian's python3 against the project's SQLite (LD_LIBRARY_PATH) and
ROWPACK_EXTENSION naming the built extension.
"""
import os
import random
import re
import sqlite3
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))
import rowpack  # noqa: E402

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
        rowpack.load(db)
        # Loading is switched off again after the helper's own load.
        with self.assertRaisesRegex(sqlite3.OperationalError, "not authorized"):
            db.execute("select load_extension(?)", (EXTENSION,))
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


class LoaderModule(unittest.TestCase):
    def test_loadable_path(self):
        stem = os.path.splitext(EXTENSION)[0]
        build_dir = os.path.dirname(EXTENSION)
        with tempfile.TemporaryDirectory() as empty:
            cases = [  # environment, the path found or a pattern of the error
                ({"ROWPACK_EXTENSION": EXTENSION}, EXTENSION),
                ({"ROWPACK_EXTENSION": stem}, EXTENSION),
                ({"ROWPACK_EXTENSION": stem + ".missing"}, r"ROWPACK_EXTENSION names .*\.missing"),
                ({"ROWPACK_BUILD_DIR": build_dir}, EXTENSION),
                ({"ROWPACK_BUILD_DIR": empty}, "no librowpack.so at .*" + re.escape(empty)),
            ]
            for env, want in cases:
                with self.subTest(env=env), mock.patch.dict(os.environ, env):
                    if "ROWPACK_EXTENSION" not in env:
                        del os.environ["ROWPACK_EXTENSION"]
                    if want == EXTENSION:
                        self.assertEqual(os.path.realpath(rowpack.loadable_path()),
                                         os.path.realpath(EXTENSION))
                    else:
                        with self.assertRaisesRegex(FileNotFoundError, want):
                            rowpack.loadable_path()

    def test_old_system_sqlite_gets_advice(self):
        # Debian's python3 on its own libsqlite3, without the project's.
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        env["PYTHONPATH"] = os.path.join(ROOT, "python")
        script = ("import sqlite3, rowpack\n"
                  "print(sqlite3.sqlite_version)\n"
                  "try:\n"
                  "    rowpack.load(sqlite3.connect(':memory:'))\n"
                  "except sqlite3.OperationalError as e:\n"
                  "    print(type(e).__name__)\n"
                  "    print(e)\n")
        run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True,
                             text=True, check=True)
        version, _, rest = run.stdout.partition("\n")
        if tuple(map(int, version.split("."))) >= rowpack.REQUIRED_SQLITE:
            self.skipTest(f"the system's SQLite {version} is new enough")
        self.assertRegex(rest, r"^SQLiteVersionError\n.*SQLite version mismatch: \d+ < 3049001\n")
        self.assertIn(f"runs SQLite {version}; rowpack needs 3.49.1 or later", rest)
        self.assertIn(f"LD_LIBRARY_PATH={os.path.join(ROOT, '.deps', 'sqlite', 'lib')} python3", rest)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

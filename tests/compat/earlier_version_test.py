"""Databases shared with an earlier version of the extension.

The earlier version is built from this repository's history
(scripts/build-earlier.sh): the last commit before groups could be
retrained. Each version runs in a process of its own, as two programs
sharing a file would. Checked both ways:

- a database that the earlier version enabled and compressed keeps working
  with this one, which retrains its groups from then on;
- a database in which this version retrained a group reads back whole with
  the earlier version, whose maintenance goes on with the group's first
  dictionary and whose clean-up removes no dictionary that a value uses.

Run with Debian's python3 against the project's SQLite (LD_LIBRARY_PATH),
ROWPACK_EXTENSION naming the built extension and ROWPACK_BUILD_DIR the build
directory. Exits 77 (skipped) when the history is not there to build from.
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EARLIER_COMMIT = "c2816f6bf1f7f0116b25d3f4cc618038e881e155"
CURRENT = os.environ["ROWPACK_EXTENSION"]
EARLIER_DIR = os.path.join(os.environ["ROWPACK_BUILD_DIR"], "earlier-" + EARLIER_COMMIT[:12])
EARLIER = os.path.join(EARLIER_DIR, "librowpack.so")

CONFIG = json.dumps({"table": "docs", "column": "body", "compression_level": 3,
                     "dict_chooser": "'all'", "min_dict_size_bytes_for_training": 1000,
                     "dict_size_ratio": 0.01})

VOCABULARIES = (
    ["alpha", "beta", "gamma", "delta", "service", "request", "latency", "user", "cache",
     "miss", "hit", "error", "timeout", "payload", "region", "eu-west", "status"],
    ["invoice", "customer", "amount", "currency", "EUR", "paid", "overdue", "street",
     "postcode", "Hamburg", "Lisboa", "discount", "tax", "line_item", "quantity"],
)

# Run in a child: loads one extension into a connection of its own, runs
# the statements it is given and prints what each returned.
CHILD = r"""
import json, sqlite3, sys
extension, path, statements = sys.argv[1], sys.argv[2], json.loads(sys.stdin.read())
db = sqlite3.connect(path, isolation_level=None)
db.enable_load_extension(True)
db.load_extension(extension)
out = []
for sql, params in statements:
    if isinstance(params, list) and params and isinstance(params[0], list):
        db.execute("begin")
        db.executemany(sql, params)
        db.execute("commit")
        out.append(None)
    else:
        out.append(db.execute(sql, params).fetchall())
print(json.dumps(out))
"""


def run(extension, path, *statements):
    """What each statement returned, run by `extension` in a process of its own."""
    child = subprocess.run([sys.executable, "-c", CHILD, extension, path],
                           input=json.dumps([[s, p] for s, p in statements]), text=True,
                           capture_output=True, env=dict(os.environ, ROWPACK_LOG="error"))
    if child.returncode != 0:
        raise AssertionError(f"{extension} failed:\n{child.stderr}")
    return json.loads(child.stdout)


def maintain():
    return ("select zstd_incremental_maintenance(null, 1)", [])


def documents(rng, first, count, vocabulary):
    words = VOCABULARIES[vocabulary]
    return [(i, '{"id": %d, "text": "%s"}' % (rng.randrange(10**6),
                                              " ".join(rng.choice(words) for _ in range(60))))
            for i in range(first, first + count)]


class EarlierVersion(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "docs.db")
        self.rng = random.Random(25)
        self.written = {}

    def tearDown(self):
        self.dir.cleanup()

    def insert(self, extension, first, count, vocabulary):
        rows = documents(self.rng, first, count, vocabulary)
        self.written.update(rows)
        run(extension, self.path, ("insert into docs(id, body) values (?, ?)", rows))

    def assert_every_value_reads_back(self, extension):
        (rows,) = run(extension, self.path, ("select id, body from docs order by id", []))
        self.assertEqual(dict(rows), self.written)

    def dicts_in_use(self, extension):
        (rows,) = run(extension, self.path,
                      ("select _body_dict, count(*) from _docs_zstd group by 1 order by 1", []))
        return dict(rows)

    def test_a_database_of_the_earlier_version_keeps_working(self):
        run(EARLIER, self.path, ("create table docs(id integer primary key, body text)", []))
        self.insert(EARLIER, 1, 800, 0)
        run(EARLIER, self.path, ("select zstd_enable_transparent(?)", [CONFIG]), maintain())
        self.assertEqual(self.dicts_in_use(EARLIER), {1: 800})

        # This version first measures the dictionary on rows like those it
        # was made for, then notices the drift.
        self.insert(CURRENT, 801, 600, 0)
        run(CURRENT, self.path, maintain())
        self.insert(CURRENT, 1401, 800, 1)
        run(CURRENT, self.path, maintain())
        self.assert_every_value_reads_back(CURRENT)
        self.assertEqual(self.dicts_in_use(CURRENT), {1: 1400, 2: 800})
        self.assert_every_value_reads_back(EARLIER)

    def test_the_earlier_version_reads_and_maintains_a_retrained_group(self):
        run(CURRENT, self.path, ("create table docs(id integer primary key, body text)", []))
        self.insert(CURRENT, 1, 800, 0)
        run(CURRENT, self.path, ("select zstd_enable_transparent(?)", [CONFIG]), maintain())
        self.insert(CURRENT, 801, 800, 1)
        (_, keys) = run(CURRENT, self.path, maintain(),
                        ("select id, chooser_key from _zstd_dicts where id > 0", []))
        self.assertEqual(keys, [[1, "all"], [2, None]], "the new one is saved without a key")
        self.assertEqual(self.dicts_in_use(CURRENT), {1: 800, 2: 800})
        self.assert_every_value_reads_back(EARLIER)

        # The earlier version compresses new rows with the group's first
        # dictionary, and keeps every dictionary that a value uses.
        self.insert(EARLIER, 1601, 100, 1)
        (_, deleted) = run(EARLIER, self.path, maintain(),
                           ("select zstd_delete_unused_dicts()", []))
        self.assertEqual(deleted, [[0]])
        self.assertEqual(self.dicts_in_use(EARLIER), {1: 900, 2: 800})
        self.assert_every_value_reads_back(EARLIER)
        self.assert_every_value_reads_back(CURRENT)

        # Back with this version: its rows go on with the current dictionary.
        self.insert(CURRENT, 1701, 100, 1)
        run(CURRENT, self.path, maintain())
        self.assertEqual(self.dicts_in_use(CURRENT), {1: 900, 2: 900})
        self.assert_every_value_reads_back(CURRENT)


def main():
    built = subprocess.run([os.path.join(ROOT, "scripts", "build-earlier.sh"), EARLIER_COMMIT,
                            EARLIER_DIR], capture_output=True, text=True)
    if built.returncode == 77:
        print(built.stdout.strip())
        sys.exit(77)
    if built.returncode != 0:
        sys.exit(f"building the earlier version failed:\n{built.stdout}{built.stderr}")
    unittest.main()


if __name__ == "__main__":
    main()

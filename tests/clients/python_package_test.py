"""The Python package as users install it: the wheel that
scripts/python-wheel.sh builds, and `pip install ./python`, each into a fresh
virtual environment, then used from outside the checkout with neither
LD_LIBRARY_PATH nor ROWPACK_EXTENSION set.

Run with Debian's python3 and ROWPACK_EXTENSION naming the built extension
(which the wheel carries).
"""
import glob
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXTENSION = os.environ["ROWPACK_EXTENSION"]

# What an installed package must do on its own; prints nothing but failures.
USE = textwrap.dedent("""
    import datetime, os, sqlite3, sys
    import rowpack
    from rowpack import dbapi2

    here = os.path.dirname(rowpack.__file__)
    assert not here.startswith(sys.argv[1]), here  # the installed copy, not the checkout
    # The release version is the checkout's, and the Django backend travels along.
    from importlib import metadata, util
    with open(os.path.join(sys.argv[1], "VERSION")) as f:
        assert metadata.version("rowpack") == f.read().strip(), metadata.version("rowpack")
    assert util.find_spec("rowpack.django.base") is not None
    assert rowpack.loadable_path() == os.path.join(here, "librowpack.so"), rowpack.loadable_path()
    db = rowpack.connect(os.path.join(sys.argv[2], "app.db"), isolation_level=None,
                         detect_types=dbapi2.PARSE_DECLTYPES)
    assert isinstance(db, dbapi2.Connection)
    assert dbapi2.sqlite_version_info >= rowpack.REQUIRED_SQLITE, dbapi2.sqlite_version
    assert db.execute("select sqlite_version()").fetchone()[0] == dbapi2.sqlite_version
    value = "a value to compress, " * 20
    assert db.execute("select zstd_decompress(zstd_compress(?), 1)", (value,)).fetchone()[0] == value

    db.execute("create table docs (id integer primary key, day date, body text)")
    db.execute("insert into docs (day, body) values (?, ?)", (datetime.date(2024, 2, 29), value))
    done = db.execute(\"\"\"select zstd_enable_transparent('{"table": "docs", "column": "body",
        "compression_level": 3, "dict_chooser": "''[nodict]''"}')\"\"\").fetchone()[0]
    assert done == "Done!", done
    cur = db.execute("insert into docs (day, body) values (?, ?)", (datetime.date(2025, 1, 1), value))
    assert (cur.lastrowid, cur.rowcount) == (2, 1), (cur.lastrowid, cur.rowcount)
    while db.execute("select zstd_incremental_maintenance(null, 1)").fetchone()[0]:
        pass
    assert db.execute("select count(*) from _docs_zstd where _body_dict is not null").fetchone()[0] == 2
    db.row_factory = dbapi2.Row
    rows = [tuple(r) for r in db.execute("select id, day, body from docs order by id")]
    assert rows == [(1, datetime.date(2024, 2, 29), value), (2, datetime.date(2025, 1, 1), value)], rows
    try:
        db.execute("insert into docs (id) values (1)")
        raise AssertionError("a duplicate key went in")
    except dbapi2.IntegrityError:
        pass
    db.close()

    # load() on a connection of the package's module that the application made.
    other = dbapi2.connect(":memory:")
    rowpack.load(other)
    assert other.execute("select zstd_decompress(zstd_compress('x'), 1)").fetchone()[0] == "x"
    # And on the standard module's: loaded when its SQLite is new enough,
    # refused with the advice otherwise.
    plain = sqlite3.connect(":memory:")
    try:
        rowpack.load(plain)
        assert sqlite3.sqlite_version_info >= rowpack.REQUIRED_SQLITE
    except rowpack.SQLiteVersionError as error:
        assert sqlite3.sqlite_version_info < rowpack.REQUIRED_SQLITE
        assert "rowpack.connect()" in str(error), error

    # SQLAlchemy on the package's SQLite, where the environment has it.
    if sys.argv[3] == "sqlalchemy":
        import sqlalchemy
        import rowpack.sqlalchemy
        engine = rowpack.sqlalchemy.create_engine("sqlite:///" + os.path.join(sys.argv[2], "app.db"))
        with engine.connect() as conn:
            assert conn.exec_driver_sql("select sqlite_version()").scalar() == dbapi2.sqlite_version
        insp = sqlalchemy.inspect(engine)
        assert insp.get_table_names() == ["docs"], insp.get_table_names()
        assert insp.get_pk_constraint("docs")["constrained_columns"] == ["id"]
        docs = sqlalchemy.Table("docs", sqlalchemy.MetaData(), autoload_with=engine)
        with engine.begin() as conn:
            new = conn.execute(docs.insert().values(body=value))
            assert tuple(new.inserted_primary_key) == (3,), new.inserted_primary_key
    print("ok")
""")


def run(args, **kwargs):
    result = subprocess.run(args, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}):\n{result.stdout}\n{result.stderr}")
    return result


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items()
           if k not in ("LD_LIBRARY_PATH", "ROWPACK_EXTENSION", "ROWPACK_BUILD_DIR", "PYTHONPATH")}
    env.update(extra)
    return env


class PythonPackage(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory(prefix="rowpack_package_")
        self.tmp = self.directory.name
        self.addCleanup(self.directory.cleanup)

    def venv(self, name, *options):
        path = os.path.join(self.tmp, name)
        run(["/usr/bin/python3", "-m", "venv", *options, path])
        return os.path.join(path, "bin", "python")

    def use(self, python, sqlalchemy=False):
        data = os.path.join(self.tmp, "data-" + os.path.basename(os.path.dirname(os.path.dirname(python))))
        os.mkdir(data)
        result = run([python, "-c", USE, ROOT, data, "sqlalchemy" if sqlalchemy else "-"],
                     cwd=self.tmp,
                     env=clean_env(ROWPACK_LOG="error"))
        self.assertEqual(result.stdout.strip(), "ok", result.stderr)

    def test_wheel_in_a_fresh_environment(self):
        out = os.path.join(self.tmp, "dist")
        run([os.path.join(ROOT, "scripts", "python-wheel.sh"), out],
            env={**os.environ, "ROWPACK_EXTENSION": EXTENSION})
        wheels = glob.glob(os.path.join(out, "rowpack-*.whl"))
        self.assertEqual(len(wheels), 1, wheels)
        # With the system's packages: Debian's SQLAlchemy on the wheel's SQLite.
        python = self.venv("wheel", "--system-site-packages")
        run([python, "-m", "pip", "install", "--quiet", "--no-index", wheels[0]], env=clean_env())
        self.use(python, sqlalchemy=True)

    def test_pip_install_of_the_source_directory(self):
        # An isolated build as pip makes it, offline: its setuptools comes
        # from the wheelhouse that --fetch fills.
        run([os.path.join(ROOT, "scripts", "python-wheel.sh"), "--fetch"])
        python = self.venv("source")
        run([python, "-m", "pip", "install", "--quiet", "--no-index", "--find-links",
             os.path.join(ROOT, ".deps", "download", "wheelhouse"), "./python"],
            cwd=ROOT, env=clean_env(ROWPACK_EXTENSION=EXTENSION))
        self.use(python)


if __name__ == "__main__":
    unittest.main()

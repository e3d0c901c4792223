"""Builds the rowpack package: the Python modules, the built extension
(librowpack.so, stripped), and rowpack._sqlite3, Python's sqlite3 module as
the pysqlite3 source distribution packages it, compiled with SQLite itself
linked in statically, so that rowpack.connect() runs on an SQLite that
rowpack accepts whatever library the interpreter was built with.

Where the inputs are (scripts/python-wheel.sh fetches and checks them):
  ROWPACK_EXTENSION        the built librowpack.so (else ROWPACK_BUILD_DIR or
                           build/ of this checkout)
  ROWPACK_SQLITE_SOURCE    the unpacked SQLite amalgamation (else
                           .deps/download/sqlite-autoconf-3520000)
  ROWPACK_PYSQLITE3_SOURCE the unpacked pysqlite3 sdist (else
                           .deps/download/pysqlite3-0.6.2)
"""
import os
import shutil
import subprocess

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
CHECKOUT = os.path.dirname(HERE)
DOWNLOADS = os.path.join(CHECKOUT, ".deps", "download")
SQLITE_SOURCE = os.environ.get("ROWPACK_SQLITE_SOURCE") or os.path.join(
    DOWNLOADS, "sqlite-autoconf-3520000")
PYSQLITE3_SOURCE = os.environ.get("ROWPACK_PYSQLITE3_SOURCE") or os.path.join(
    DOWNLOADS, "pysqlite3-0.6.2")
FETCH_HINT = "run scripts/python-wheel.sh --fetch from the checkout, which fetches and checks it"


def _require(path, what):
    if not os.path.exists(path):
        raise SystemExit(f"rowpack: {what} is not at {path}; {FETCH_HINT}")
    return path


def _extension_library():
    explicit = os.environ.get("ROWPACK_EXTENSION")
    if explicit:
        return _require(explicit, "ROWPACK_EXTENSION")
    build_dir = os.environ.get("ROWPACK_BUILD_DIR") or os.path.join(CHECKOUT, "build")
    path = os.path.join(build_dir, "librowpack.so")
    if not os.path.isfile(path):
        raise SystemExit(f"rowpack: no built extension at {path}; build it (scripts/build.sh) "
                         "or set ROWPACK_EXTENSION to librowpack.so")
    return path


class BuildPy(build_py):
    """Adds the extension library and the DB-API module's Python half."""

    def run(self):
        super().run()
        package_dir = os.path.join(self.build_lib, "rowpack")
        library = os.path.join(package_dir, "librowpack.so")
        shutil.copyfile(_extension_library(), library)
        os.chmod(library, 0o755)
        # The build's library carries its debug information (tens of MB).
        if shutil.which("strip"):
            subprocess.run(["strip", "--strip-unneeded", library], check=True)
        # pysqlite3's dbapi2.py (adapters, converters, DB-API constants) over
        # the compiled module, which lives at rowpack._sqlite3 here.
        source = _require(os.path.join(PYSQLITE3_SOURCE, "pysqlite3", "dbapi2.py"),
                          "the pysqlite3 source")
        with open(source, encoding="latin-1") as f:
            text = f.read()
        if "from pysqlite3._sqlite3 import *" not in text:
            raise SystemExit(f"rowpack: {source} does not import pysqlite3._sqlite3 as expected")
        with open(os.path.join(package_dir, "dbapi2.py"), "w", encoding="latin-1") as f:
            f.write(text.replace("from pysqlite3._sqlite3 import *",
                                 "from rowpack._sqlite3 import *"))


class BuildExt(build_ext):
    def run(self):
        _require(os.path.join(SQLITE_SOURCE, "sqlite3.c"), "the SQLite amalgamation")
        _require(os.path.join(PYSQLITE3_SOURCE, "src", "module.c"), "the pysqlite3 source")
        super().run()
        if shutil.which("strip"):
            for ext in self.extensions:
                subprocess.run(["strip", "--strip-unneeded", self.get_ext_fullpath(ext.name)],
                               check=True)


SOURCES = ["module.c", "connection.c", "cursor.c", "cache.c", "microprotocols.c",
           "prepare_protocol.c", "statement.c", "util.c", "row.c", "blob.c"]

sqlite3_module = Extension(
    "rowpack._sqlite3",
    sources=[os.path.join(PYSQLITE3_SOURCE, "src", s) for s in SOURCES]
    + [os.path.join(SQLITE_SOURCE, "sqlite3.c")],
    include_dirs=[SQLITE_SOURCE],
    define_macros=[
        # Names its types and exceptions rowpack.dbapi2.Connection, ...
        ("MODULE_NAME", '"rowpack.dbapi2"'),
        # The compile options of the project's own SQLite build, which
        # rowpack is tested on, plus what the standard module's users expect.
        ("SQLITE_THREADSAFE", "1"),
        ("SQLITE_ENABLE_FTS5", "1"),
        ("SQLITE_ENABLE_MATH_FUNCTIONS", "1"),
        ("SQLITE_ENABLE_DBSTAT_VTAB", "1"),
        ("SQLITE_ENABLE_COLUMN_METADATA", "1"),
        ("SQLITE_ENABLE_RTREE", "1"),
        ("SQLITE_ENABLE_LOAD_EXTENSION", "1"),
        # SQLite's functions stay inside the module: calls from the module
        # never go to another libsqlite3 that the process has loaded (the
        # standard sqlite3 module's, say), and that one's callers never come
        # here. rowpack reaches this SQLite through the routines that
        # load_extension hands it.
        ("SQLITE_API", '__attribute__((visibility("hidden")))'),
    ],
    libraries=["m"],
    # Stripped anyway; without it the compile of sqlite3.c takes half the time.
    extra_compile_args=["-g0"],
)

def _version():
    # Beside setup.py in a copy that scripts/python-wheel.sh builds from,
    # else the checkout's.
    for path in (os.path.join(HERE, "VERSION"), os.path.join(CHECKOUT, "VERSION")):
        if os.path.isfile(path):
            with open(path, encoding="ascii") as f:
                return f.read().strip()
    raise SystemExit(f"rowpack: no VERSION file at {HERE} or {CHECKOUT}")


setup(
    version=_version(),
    ext_modules=[sqlite3_module],
    cmdclass={"build_py": BuildPy, "build_ext": BuildExt},
)

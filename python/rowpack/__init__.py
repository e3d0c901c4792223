"""The rowpack SQLite extension for Python.

    import rowpack

    db = rowpack.connect("app.db")   # rowpack.dbapi2, the package's own SQLite
    rowpack.load(other)              # a connection the application already has

rowpack.dbapi2 is Python's sqlite3 module compiled with the SQLite that the
package carries (present when the package was installed or built as a
wheel), so connect() works whatever SQLite the interpreter was built with.
load() takes a connection of either module; the standard one needs an SQLite
of 3.49.1 or later.

The library is looked up at the first of: the file named by the environment
variable ROWPACK_EXTENSION; librowpack.so beside this module; the build
directory of the checkout this module lives in (ROWPACK_BUILD_DIR, else
build/).
"""
import importlib
import os

try:
    import sqlite3 as _stdlib_sqlite3
except ImportError:  # an interpreter built without its sqlite3 module
    _stdlib_sqlite3 = None

# rowpack.dbapi2 is there too, imported on first use (a checkout may lack it).
__all__ = ["connect", "load", "loadable_path", "SQLiteVersionError"]

# rowpack refuses older hosts when it is loaded.
REQUIRED_SQLITE = (3, 49, 1)

_FILE_NAME = "rowpack.dll" if os.name == "nt" else "librowpack.so"
_HERE = os.path.dirname(os.path.abspath(__file__))
_CHECKOUT = os.path.dirname(os.path.dirname(_HERE))


class SQLiteVersionError(_stdlib_sqlite3.OperationalError if _stdlib_sqlite3 else Exception):
    """The SQLite library of a connection is too old for rowpack."""


def __getattr__(name):
    # `rowpack.dbapi2` without importing it by name first; a checkout that
    # was never built has no compiled module, and says so on first use.
    if name == "dbapi2":
        try:
            return importlib.import_module(".dbapi2", __name__)
        except ImportError as error:
            raise ImportError(
                f"rowpack: the bundled sqlite3 module is not built here ({error}); install the "
                "package (pip install ./python, or the wheel of scripts/python-wheel.sh), or "
                "use rowpack.load() on a connection of Python's sqlite3") from error
    raise AttributeError(f"module 'rowpack' has no attribute {name!r}")


def loadable_path():
    """Path of the rowpack library file, for Connection.load_extension()."""
    explicit = os.environ.get("ROWPACK_EXTENSION")
    if explicit:
        # SQLite accepts the name without its suffix; so does this.
        for path in (explicit, explicit + os.path.splitext(_FILE_NAME)[1]):
            if os.path.isfile(path):
                return os.path.abspath(path)
        raise FileNotFoundError(f"rowpack: ROWPACK_EXTENSION names {explicit}, which does not exist")
    build_dir = os.environ.get("ROWPACK_BUILD_DIR") or os.path.join(_CHECKOUT, "build")
    candidates = [os.path.join(_HERE, _FILE_NAME), os.path.join(build_dir, _FILE_NAME)]
    for path in candidates:
        if os.path.isfile(path):
            return path
    raise FileNotFoundError(
        f"rowpack: no {_FILE_NAME} at {' or '.join(candidates)}; build it with "
        "./scripts/build.sh or set ROWPACK_EXTENSION to the library's path")


def _version_number(version):
    """3.49.1 as SQLite numbers it: 3049001."""
    major, minor, patch = version[:3]
    return major * 1000000 + minor * 1000 + patch


def _version_advice(message, running):
    needed = ".".join(map(str, REQUIRED_SQLITE))
    # A checkout's own SQLite, or the copy an installation keeps in
    # <libdir>/rowpack, where this module is <libdir>/rowpack/python/rowpack.
    project_lib = os.path.join(_CHECKOUT, ".deps", "sqlite", "lib")
    if os.path.isdir(project_lib):
        lib_dir = project_lib
    elif os.path.isfile(os.path.join(_CHECKOUT, "libsqlite3.so.0")):
        lib_dir = _CHECKOUT
    else:
        lib_dir = "/path/to/newer/sqlite/lib"
    return (f"{message}\n"
            f"This connection runs SQLite {running}; rowpack needs {needed} or later. "
            f"Open it with rowpack.connect(), which runs the package's own SQLite, or run "
            f"Python with a newer libsqlite3 on its library path, for example the project's:\n"
            f"    LD_LIBRARY_PATH={lib_dir} python3 ...")


def load(conn):
    """Loads rowpack into conn, a connection of Python's sqlite3 module or of
    rowpack.dbapi2.

    Extension loading is switched on for the load only and off again after it.
    Raises SQLiteVersionError, with what to do, when the connection's SQLite is
    too old.
    """
    path = loadable_path()
    if not hasattr(conn, "enable_load_extension"):
        raise (_stdlib_sqlite3.NotSupportedError if _stdlib_sqlite3 else RuntimeError)(
            "rowpack: this Python's sqlite3 module was built without extension loading")
    # The extension refuses an older SQLite itself; asked first, the version
    # tells the case apart without reading the refusal's words. Asked of the
    # connection, since the two modules run different libraries.
    running = conn.execute("select sqlite_version()").fetchone()[0]
    version = tuple(int(part) for part in running.split(".")[:3])
    if version < REQUIRED_SQLITE:
        raise SQLiteVersionError(_version_advice(
            f"SQLite version mismatch: {_version_number(version)} < "
            f"{_version_number(REQUIRED_SQLITE)}", running))
    conn.enable_load_extension(True)
    try:
        conn.load_extension(path)
    finally:
        conn.enable_load_extension(False)


def connect(database, **kwargs):
    """A connection of rowpack.dbapi2 (the keyword arguments of
    sqlite3.connect) with rowpack loaded."""
    module = __getattr__("dbapi2")
    conn = module.connect(database, **kwargs)
    try:
        load(conn)
    except BaseException:
        conn.close()
        raise
    return conn

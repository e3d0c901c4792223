"""Loads the rowpack SQLite extension into a connection of Python's sqlite3.

    import sqlite3
    import rowpack

    db = sqlite3.connect("app.db")
    rowpack.load(db)

The library is looked up at the first of: the file named by the environment
variable ROWPACK_EXTENSION; librowpack.so beside this module; the build
directory of the checkout this module lives in (ROWPACK_BUILD_DIR, else
build/).
"""
import os
import sqlite3

__all__ = ["load", "loadable_path", "SQLiteVersionError"]

# rowpack refuses older hosts when it is loaded.
REQUIRED_SQLITE = (3, 49, 1)

_FILE_NAME = "rowpack.dll" if os.name == "nt" else "librowpack.so"
_HERE = os.path.dirname(os.path.abspath(__file__))
_CHECKOUT = os.path.dirname(os.path.dirname(_HERE))


class SQLiteVersionError(sqlite3.OperationalError):
    """The SQLite library that Python's sqlite3 module runs is too old for rowpack."""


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


def _version_advice(message):
    running = sqlite3.sqlite_version
    needed = ".".join(map(str, REQUIRED_SQLITE))
    project_lib = os.path.join(_CHECKOUT, ".deps", "sqlite", "lib")
    lib_dir = project_lib if os.path.isdir(project_lib) else "/path/to/newer/sqlite/lib"
    return (f"{message}\n"
            f"This Python's sqlite3 module runs SQLite {running}; rowpack needs {needed} or later. "
            f"Run Python with a newer libsqlite3 on its library path, for example the project's:\n"
            f"    LD_LIBRARY_PATH={lib_dir} python3 ...")


def load(conn):
    """Loads rowpack into the sqlite3 connection conn.

    Extension loading is switched on for the load only and off again after it.
    Raises SQLiteVersionError, with what to do, when Python's SQLite is too old.
    """
    path = loadable_path()
    if not hasattr(conn, "enable_load_extension"):
        raise sqlite3.NotSupportedError(
            "rowpack: this Python's sqlite3 module was built without extension loading")
    # The extension refuses an older SQLite itself; asked first, the version
    # tells the case apart without reading the refusal's words.
    if sqlite3.sqlite_version_info < REQUIRED_SQLITE:
        raise SQLiteVersionError(_version_advice(
            f"SQLite version mismatch: {_version_number(sqlite3.sqlite_version_info)} < "
            f"{_version_number(REQUIRED_SQLITE)}"))
    conn.enable_load_extension(True)
    try:
        conn.load_extension(path)
    finally:
        conn.enable_load_extension(False)

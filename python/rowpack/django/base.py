"""The connection: Django's SQLite wrapper with rowpack loaded on each
connection, on the DB-API module that rowpack ships when it has one."""
import decimal
import sqlite3
import types

import rowpack
from django.db.backends.sqlite3 import base as sqlite_base
from django.utils import dateparse
from django.utils.asyncio import async_unsafe

from .features import DatabaseFeatures
from .introspection import DatabaseIntrospection
from .schema import DatabaseSchemaEditor

# rowpack's own build of the sqlite3 module runs an SQLite new enough for the
# extension without LD_LIBRARY_PATH; Python's sqlite3 otherwise (a checkout
# that was never built has the name but cannot import it).
try:
    Database = rowpack.dbapi2
except (AttributeError, ImportError):
    Database = sqlite3


def _register_django_types(module):
    """The converters and adapters that Django's SQLite backend registers on
    Python's sqlite3 module at import, registered on another DB-API module."""
    module.register_converter("bool", b"1".__eq__)
    for name, parse in (("date", dateparse.parse_date), ("time", dateparse.parse_time),
                        ("datetime", dateparse.parse_datetime),
                        ("timestamp", dateparse.parse_datetime)):
        module.register_converter(name, sqlite_base.decoder(parse))
    module.register_adapter(decimal.Decimal, str)
    import datetime
    for kind, adapter in ((datetime.date, "adapt_date"), (datetime.datetime, "adapt_datetime")):
        if hasattr(sqlite_base, adapter):
            module.register_adapter(kind, getattr(sqlite_base, adapter))


def _is_pythons_sqlite3(module):
    # sqlite3 and sqlite3.dbapi2 are two modules over the same connect().
    return module.connect is sqlite_base.Database.connect


def _connecting_through(module):
    """Django's own get_new_connection (which differs between versions: its
    functions, pragmas and init commands) reading `Database` as `module`.

    Its body names the module global Database; a copy of the function over
    globals in which that name is `module` keeps the rest of it as Django
    wrote it, without changing Django's module for its own backend."""
    wrapped = sqlite_base.DatabaseWrapper.get_new_connection
    inner = getattr(wrapped, "__wrapped__", wrapped)
    if _is_pythons_sqlite3(module):
        return inner
    return types.FunctionType(inner.__code__, dict(inner.__globals__, Database=module),
                              inner.__name__, inner.__defaults__, inner.__closure__)


def _cursor_class(module):
    """Django's cursor wrapper over the cursor class of `module`: a
    connection accepts a cursor factory of its own module's Cursor only.

    The methods are Django's, given the new class for super() and `module`
    for the name Database that some of them read."""
    wrapper = sqlite_base.SQLiteCursorWrapper
    if _is_pythons_sqlite3(module):
        return wrapper
    cls = type(wrapper.__name__, (module.Cursor,), {"__module__": __name__})
    own = types.CellType(cls)
    for name, value in vars(wrapper).items():
        if not isinstance(value, types.FunctionType):
            if not name.startswith("__"):
                setattr(cls, name, value)
            continue
        closure = value.__closure__
        if closure is not None:
            closure = tuple(own if free == "__class__" else cell
                            for free, cell in zip(value.__code__.co_freevars, closure))
        method = types.FunctionType(value.__code__, dict(value.__globals__, Database=module),
                                    value.__name__, value.__defaults__, closure)
        method.__kwdefaults__ = value.__kwdefaults__
        setattr(cls, name, method)
    return cls


if not _is_pythons_sqlite3(Database):
    _register_django_types(Database)
_get_new_connection = _connecting_through(Database)
_CursorWrapper = _cursor_class(Database)


class DatabaseWrapper(sqlite_base.DatabaseWrapper):
    vendor = "sqlite"
    display_name = "SQLite (rowpack)"
    Database = Database
    SchemaEditorClass = DatabaseSchemaEditor
    features_class = DatabaseFeatures
    introspection_class = DatabaseIntrospection

    @async_unsafe
    def get_new_connection(self, conn_params):
        conn = _get_new_connection(self, conn_params)
        rowpack.load(conn)
        return conn

    def create_cursor(self, name=None):
        return self.connection.cursor(factory=_CursorWrapper)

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
# extension without LD_LIBRARY_PATH; Python's sqlite3 otherwise.
Database = getattr(rowpack, "dbapi2", sqlite3)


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


if not _is_pythons_sqlite3(Database):
    _register_django_types(Database)
_get_new_connection = _connecting_through(Database)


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

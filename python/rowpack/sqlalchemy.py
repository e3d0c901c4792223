"""rowpack for SQLAlchemy 1.4 and 2.0.

    import sqlalchemy as sa
    import rowpack.sqlalchemy

    engine = rowpack.sqlalchemy.create_engine("sqlite:///app.db")   # the package's SQLite
    # or, on an engine of the standard sqlite3 module (SQLite 3.49.1 or later):
    engine = sa.create_engine("sqlite:///app.db")
    rowpack.sqlalchemy.install(engine)

install() loads rowpack into every connection the engine opens, turns off
implicit INSERT ... RETURNING for the engine, and makes the engine's
reflection see a compressed table as the plain table it stands for.
"""
import functools
import re

import sqlalchemy
from sqlalchemy import event

import rowpack

__all__ = ["create_engine", "install", "compressed_tables", "is_rowpack_table"]

_BACKING = re.compile(r"^_(.+)_zstd$")


def is_rowpack_table(name):
    """Whether `name` is one of rowpack's own tables: a backing table
    (_docs_zstd) or a dictionary and configuration table (_zstd_*)."""
    return name.startswith("_zstd_") or _BACKING.match(name) is not None


def create_engine(url="sqlite://", **kwargs):
    """sqlalchemy.create_engine on rowpack.dbapi2 (the package's own SQLite),
    with install() applied."""
    kwargs.setdefault("module", rowpack.dbapi2)
    return install(sqlalchemy.create_engine(url, **kwargs))


def install(engine):
    """Makes `engine` (SQLite, standard sqlite3 module or rowpack.dbapi2)
    ready for compressed tables; returns it. Call it before the engine's first
    connection: one opened earlier has no rowpack. (The pool is not emptied
    here, since that would lose an in-memory database.)"""
    dialect = engine.dialect
    if getattr(dialect, "_rowpack_installed", False):
        return engine
    if dialect.name != "sqlite":
        raise ValueError(f"rowpack: {engine.url!r} is not an SQLite engine")
    event.listen(engine, "connect", _load)
    # A compressed table is a view, which cannot report the rows an INSERT
    # made: rowpack refuses INSERT ... RETURNING on it. SQLAlchemy 2 sends
    # inserts so whenever the dialect allows, and the ORM decides from the
    # Table object before any statement reaches the engine, so the engine
    # cannot tell one table from another here: every insert of this engine
    # reads its new key from lastrowid, as SQLAlchemy 1.4 always did.
    # (UPDATE and DELETE ... RETURNING work on the view and stay.)
    if getattr(dialect, "insert_returning", False):
        dialect.insert_returning = False
    _install_reflection(dialect)
    dialect._rowpack_installed = True
    return engine


def _load(dbapi_connection, _record):
    rowpack.load(dbapi_connection)


def compressed_tables(connection, schema=None):
    """{table name: backing table name} of the compressed tables in `schema`."""
    rows = connection.exec_driver_sql(
        f"select v.name, t.name from {_schema(schema)}sqlite_master v "
        f"join {_schema(schema)}sqlite_master t on t.type = 'table' and t.name = '_' || v.name || '_zstd' "
        "where v.type = 'view'")
    return dict(rows.fetchall())


def _schema(schema):
    return "" if schema is None else '"' + schema.replace('"', '""') + '".'


def _backing(connection, table_name, schema):
    return compressed_tables(connection, schema).get(table_name)


def _plain_columns(connection, table_name, schema):
    """The columns of the view, which are the plain table's."""
    rows = connection.exec_driver_sql("select name from pragma_table_info(?, ?)",
                                      (table_name, schema or "main"))
    return {row[0] for row in rows.fetchall()}


def _install_reflection(dialect):
    """Instance-level overrides of the dialect's reflection methods: what the
    Inspector (and so Table(..., autoload_with=...), automap and Alembic)
    reads of a compressed table comes from its backing table, without
    rowpack's dictionary-id columns and their references and index."""
    def wrap(name):
        original = getattr(dialect, name)

        def decorate(function):
            setattr(dialect, name, functools.partial(function, original))
        return decorate

    @wrap("get_table_names")
    def _(original, connection, schema=None, **kw):
        # sqlite_sequence too, as SQLAlchemy 2 leaves it out: rowpack's
        # dictionaries make it appear in a database that had none.
        names = [n for n in original(connection, schema=schema, **kw)
                 if not is_rowpack_table(n) and n != "sqlite_sequence"]
        return sorted(names + list(compressed_tables(connection, schema)))

    @wrap("get_view_names")
    def _(original, connection, schema=None, **kw):
        compressed = compressed_tables(connection, schema)
        return [n for n in original(connection, schema=schema, **kw) if n not in compressed]

    def on_backing(name, keep=None):
        @wrap(name)
        def _(original, connection, table_name, schema=None, **kw):
            backing = _backing(connection, table_name, schema)
            if backing is None:
                return original(connection, table_name, schema=schema, **kw)
            found = original(connection, backing, schema=schema, **kw)
            if keep is None:
                return found
            return keep(found, _plain_columns(connection, table_name, schema))

    on_backing("get_columns", lambda cols, plain: [c for c in cols if c["name"] in plain])
    on_backing("get_pk_constraint")
    on_backing("get_unique_constraints")
    on_backing("get_check_constraints")
    on_backing("get_indexes", lambda indexes, plain: [
        i for i in indexes if all(c is None or c in plain for c in i["column_names"])])
    if hasattr(dialect, "get_table_options"):
        on_backing("get_table_options")

    @wrap("get_foreign_keys")
    def _(original, connection, table_name, schema=None, **kw):
        compressed = compressed_tables(connection, schema)
        backing = compressed.get(table_name)
        keys = original(connection, backing or table_name, schema=schema, **kw)
        if backing is not None:
            plain = _plain_columns(connection, table_name, schema)
            keys = [k for k in keys if all(c in plain for c in k["constrained_columns"])]
        # Keys of other tables point at the backing table since enabling
        # moved them there; the application's model names the table.
        by_backing = {b: t for t, b in compressed.items()}
        return [dict(k, referred_table=by_backing[k["referred_table"]])
                if k.get("referred_schema") in (None, schema) and k["referred_table"] in by_backing
                else k for k in keys]

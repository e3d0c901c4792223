"""rowpack for Alembic: migrations written for the plain table run on a
compressed one, and autogenerate leaves rowpack's tables alone.

In env.py:

    import rowpack.alembic, rowpack.sqlalchemy

    rowpack.alembic.install()
    connectable = rowpack.sqlalchemy.install(engine_from_config(...))
    ...
    context.configure(connection=connection, target_metadata=target_metadata,
                      include_name=rowpack.alembic.include_name)

install() makes the implementation that Alembic uses for SQLite send each
operation on a compressed table (add_column, drop_column, alter_column's
rename, create_index, drop_index, rename_table, drop_table, and batch mode's
copy-and-move) through zstd_alter_transparent, written as for the plain
table; operations on plain tables, and offline (--sql) runs, are unchanged.
"""
from alembic.ddl import base as ddl_base
from alembic.ddl import impl as ddl_impl
from alembic.ddl.sqlite import SQLiteImpl
from sqlalchemy import schema as sa_schema
from sqlalchemy.sql import dml
from sqlalchemy.sql.elements import Cast

from rowpack.sqlalchemy import compressed_tables, is_rowpack_table

__all__ = ["install", "include_name", "include_object", "RowpackSQLiteImpl"]


def include_name(name, type_, parent_names):
    """Alembic's include_name hook: keeps rowpack's backing tables
    (_docs_zstd) and its _zstd_* tables out of autogenerate."""
    return not (type_ == "table" and is_rowpack_table(name))


def include_object(object_, name, type_, reflected, compare_to):
    """The same, as an include_object hook (for Alembic before 1.5)."""
    return include_name(name, type_, None)


class RowpackSQLiteImpl(SQLiteImpl):
    # No __dialect__ of its own: Alembic would register the class for it on
    # definition, and importing this module is to change nothing.

    # (table, temporary name, Alembic's ApplyBatchImpl) of the batch in progress
    _rebuild = None

    def _compressed(self, table_name, schema):
        if self.as_sql or table_name is None or schema not in (None, "main"):
            return False
        return table_name in compressed_tables(self.connection)

    def _alter(self, table_name, statement):
        if not isinstance(statement, str):
            statement = str(statement.compile(dialect=self.dialect))
        return self.connection.exec_driver_sql(
            "select zstd_alter_transparent(?, ?)", (table_name, statement))

    def _table_of(self, construct):
        """(table, schema) that a DDL construct changes, or (None, None)."""
        if isinstance(construct, ddl_base.AlterTable):
            return construct.table_name, construct.schema
        if isinstance(construct, (sa_schema.CreateIndex, sa_schema.DropIndex)):
            index = construct.element
            table = getattr(index, "table", None)
            if table is not None and table.name:
                return table.name, table.schema
            # op.drop_index("name") without table_name: the index lives on
            # the backing table.
            row = self.connection.exec_driver_sql(
                "select tbl_name from sqlite_master where type = 'index' and name = ?",
                (index.name,)).fetchone()
            if row is not None:
                owner = {b: t for t, b in compressed_tables(self.connection).items()}
                return owner.get(row[0], row[0]), None
            return None, None
        if isinstance(construct, sa_schema.DropTable):
            return construct.element.name, construct.element.schema
        return None, None

    def _exec(self, construct, *args, **kw):
        if self._rebuild is not None and isinstance(construct, dml.Insert) \
                and construct.table.name == self._rebuild[1]:
            # The rebuild carried every row over with its stored bytes.
            return None
        if not isinstance(construct, str) and not self.as_sql:
            table_name, schema = self._table_of(construct)
            if self._compressed(table_name, schema):
                return self._alter(table_name, construct)
        return super()._exec(construct, *args, **kw)

    # Batch mode's copy-and-move (create the new table, copy, drop, rename,
    # make the indexes) becomes one rebuild given as the table's new CREATE
    # TABLE: the view stays, and compressed values are never recompressed.
    def prep_table_for_batch(self, batch_impl, table):
        if self._compressed(table.name, table.schema):
            if not getattr(self.dialect, "_rowpack_installed", False):
                raise RuntimeError(
                    f"rowpack: batch mode on the compressed table {table.name} needs the "
                    "reflection of rowpack.sqlalchemy.install(engine) on the migration's engine, "
                    "or it would rebuild the table from its view (no key, no constraints)")
            self._rebuild = (table.name, batch_impl.temp_table_name, batch_impl)
            return None
        self._rebuild = None
        return super().prep_table_for_batch(batch_impl, table)

    def create_table(self, table, **kw):
        if self._rebuild is None or table.name != self._rebuild[1]:
            return super().create_table(table, **kw)
        try:
            return self._rebuild_table(table)
        except BaseException:
            self._rebuild = None
            raise

    def _rebuild_table(self, table):
        name = self._rebuild[0]
        quote = self.dialect.identifier_preparer.quote
        # Batch mode makes the indexes again after the move, those it keeps
        # and those it adds; so here they go first, as with the plain table
        # (and an index on a dropped column does not hold the rebuild up).
        backing = compressed_tables(self.connection)[name]
        plain = {r[0] for r in self.connection.exec_driver_sql(
            "select name from pragma_table_info(?)", (name,))}
        for index_name, origin in self.connection.exec_driver_sql(
                "select name, origin from pragma_index_list(?)", (backing,)).fetchall():
            columns = {r[0] for r in self.connection.exec_driver_sql(
                "select name from pragma_index_info(?)", (index_name,))}
            if origin == "c" and columns <= plain | {None}:
                self._alter(name, f"drop index {quote(index_name)}")
        # The rebuild copies the columns by name: renames in the batch go
        # first, as renames.
        for old, transfer in self._rebuild[2].column_transfers.items():
            new = transfer.get("name", old)
            if "expr" in transfer and new != old:
                self._alter(name, f"alter table {quote(name)} rename column "
                                  f"{quote(old)} to {quote(new)}")
        table.name = name
        try:
            create = str(sa_schema.CreateTable(table).compile(dialect=self.dialect))
        finally:
            table.name = self._rebuild[1]
        self._alter(name, create)
        # The copy of batch mode casts a column whose type changed affinity;
        # the rebuild kept the stored values, so the cast follows here (never
        # on a compressed column, whose affinity cannot change).
        backing_columns = {r[0] for r in self.connection.exec_driver_sql(
            "select name from pragma_table_info(?)", (backing,))}
        for old, transfer in self._rebuild[2].column_transfers.items():
            expr = transfer.get("expr")
            column = transfer.get("name", old)
            if isinstance(expr, Cast) and f"_{column}_dict" not in backing_columns:
                self.connection.exec_driver_sql(
                    f"update {quote(backing)} set {quote(column)} = "
                    f"cast({quote(column)} as {expr.type.compile(dialect=self.dialect)})")
        return None

    def drop_table(self, table, **kw):
        if self._rebuild is not None and table.name in self._rebuild[:2]:
            return None
        return super().drop_table(table, **kw)

    def rename_table(self, old_table_name, new_table_name, schema=None):
        if self._rebuild is not None and (new_table_name, old_table_name) == self._rebuild[:2]:
            self._rebuild = None
            return None
        return super().rename_table(old_table_name, new_table_name, schema=schema)


def install():
    """Makes Alembic use RowpackSQLiteImpl for SQLite connections from now on
    in this process. Plain tables see no change."""
    ddl_impl._impls["sqlite"] = RowpackSQLiteImpl

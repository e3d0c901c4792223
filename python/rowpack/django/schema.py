"""The schema editor: a change of a table with a compressed column goes
through zstd_alter_transparent(table, sql), written as for the plain table,
since the table's name belongs to a view that SQLite will not alter, index or
drop as a table. Plain tables keep Django's own path."""
import inspect
import re

from django.db import NotSupportedError
from django.db.backends.sqlite3.schema import DatabaseSchemaEditor as SQLiteSchemaEditor
from django.db.backends.utils import strip_quotes

from .storage import compressed_tables, table_for_backing

_NAME = r'(?:"((?:[^"]|"")+)"|`([^`]+)`|\[([^\]]+)\]|(\w+))'
_ALTER_TABLE = re.compile(r"\s*ALTER\s+TABLE\s+" + _NAME, re.I)
_CREATE_INDEX = re.compile(
    r"\s*CREATE\s+(?:UNIQUE\s+)?INDEX\s+(?:IF\s+NOT\s+EXISTS\s+)?" + _NAME + r"\s+ON\s+" + _NAME,
    re.I)
_DROP_INDEX = re.compile(r"\s*DROP\s+INDEX\s+(?:IF\s+EXISTS\s+)?" + _NAME, re.I)
_DROP_TABLE = re.compile(r"\s*DROP\s+TABLE\s+(?:IF\s+EXISTS\s+)?" + _NAME, re.I)
_REFERENCES = re.compile(r"(\bREFERENCES\s+)" + _NAME, re.I)
_DROP_COLUMN = re.compile(r"\s*ALTER\s+TABLE\s+" + _NAME + r"\s+DROP\s+(?:COLUMN\s+)?" + _NAME,
                          re.I)
_DEFINES_KEYS = re.compile(r"\s*(?:CREATE\s+TABLE|ALTER\s+TABLE)\b", re.I)

# Django 5.1 made the remake's argument a list of altered fields.
_ALTER_FIELDS = "alter_fields" in inspect.signature(SQLiteSchemaEditor._remake_table).parameters


def _name(match, first):
    quoted, backquoted, bracketed, bare = match.group(first, first + 1, first + 2, first + 3)
    if quoted is not None:
        return quoted.replace('""', '"')
    return backquoted or bracketed or bare


class DatabaseSchemaEditor(SQLiteSchemaEditor):
    _capturing = None

    def _compressed(self):
        with self.connection.cursor() as cursor:
            return compressed_tables(cursor)

    def _target(self, sql, tables):
        """The compressed table that the statement changes, if any."""
        match = _ALTER_TABLE.match(sql) or _DROP_TABLE.match(sql)
        if match:
            return tables.get(_name(match, 1).lower())
        match = _CREATE_INDEX.match(sql)
        if match:
            return tables.get(_name(match, 5).lower())
        match = _DROP_INDEX.match(sql)
        if match:
            with self.connection.cursor() as cursor:
                cursor.execute(
                    "select tbl_name from sqlite_master where type = 'index' and name = %s",
                    [_name(match, 1)])
                row = cursor.fetchone()
            if row:
                return tables.get(table_for_backing(row[0], tables).lower())
        return None

    def _referencing_backing(self, sql, tables):
        # A view cannot be a parent key (SQLite answers every write with
        # "foreign key mismatch"): a key to a compressed table references its
        # backing table, as enabling made the keys that existed then.
        def backing(match):
            entry = tables.get(_name(match, 2).lower())
            if entry is None:
                return match.group(0)
            return match.group(1) + self.quote_name(entry.backing)
        if not _DEFINES_KEYS.match(sql):
            return sql
        return _REFERENCES.sub(backing, sql)

    def _alter(self, table, sql):
        super().execute("SELECT zstd_alter_transparent(%s, %s)", (table, sql))

    def execute(self, sql, params=()):
        if self._capturing is not None:
            self._capturing.append((sql, params))
            return
        tables = self._compressed()
        if not tables:
            return super().execute(sql, params)
        text = str(sql)
        rewritten = self._referencing_backing(text, tables)
        target = self._target(text, tables)
        if target is None:
            return super().execute(sql if rewritten == text else rewritten, params)
        if params:
            rewritten = rewritten % tuple(map(self.quote_value, params))
        match = _DROP_COLUMN.match(rewritten)
        if match:
            self._check_last_compressed_drop(target, _name(match, 5))
        self._alter(target.table, rewritten)

    def _check_last_compressed_drop(self, entry, column):
        # With its last compressed column the table's name goes back to the
        # backing table, and the other tables' keys with it only while they
        # are enforced, as in a rename.
        if (entry.columns == [column] and self.connection.in_atomic_block
                and self._referenced_by_others(entry)):
            raise NotSupportedError(
                "Removing %r, the last compressed column of %r, which the foreign keys of other "
                "tables reference, is not supported inside a transaction: add `atomic = False` "
                "to the Migration class" % (column, entry.table))

    def alter_db_table(self, model, old_db_table, new_db_table, *args, **kwargs):
        entry = self._compressed().get(old_db_table.lower())
        if (entry is not None and old_db_table != new_db_table and self.connection.in_atomic_block
                and self._referenced_by_others(entry)):
            # rowpack moves the other tables' keys along with the rename only
            # while they are enforced, which SQLite cannot switch inside a
            # transaction, and Django's schema editor switches it off.
            raise NotSupportedError(
                "Renaming the compressed table %r, which the foreign keys of other tables "
                "reference, is not supported inside a transaction: add `atomic = False` to the "
                "Migration class" % old_db_table)
        return super().alter_db_table(model, old_db_table, new_db_table, *args, **kwargs)

    def _referenced_by_others(self, entry):
        with self.connection.cursor() as cursor:
            cursor.execute(
                "select count(*) from sqlite_master m, pragma_foreign_key_list(m.name) f "
                "where m.type = 'table' and m.name <> %s "
                "and f.\"table\" in (%s, %s) collate nocase",
                [entry.backing, entry.backing, entry.table])
            return cursor.fetchone()[0] > 0

    def _remake_table(self, model, create_field=None, delete_field=None, alter_field=None,
                      alter_fields=None):
        if _ALTER_FIELDS:
            kwargs = {"alter_fields": alter_fields or ([alter_field] if alter_field else None)}
        else:
            kwargs = {"alter_field": alter_field or (alter_fields[0] if alter_fields else None)}
        table = model._meta.db_table
        entry = self._compressed().get(table.lower())
        if entry is None or (delete_field is not None and delete_field.many_to_many):
            return super()._remake_table(model, create_field=create_field,
                                         delete_field=delete_field, **kwargs)
        # Django's own remake, written down rather than run: its CREATE TABLE
        # of the new definition becomes a rebuild that keeps the compressed
        # values as stored, and what it runs after its rename (the indexes)
        # runs on the table afterwards.
        captured = []
        self._capturing = captured
        try:
            super()._remake_table(model, create_field=create_field, delete_field=delete_field,
                                  **kwargs)
        finally:
            self._capturing = None
        new_table = self.quote_name("new__%s" % strip_quotes(table))
        renamed = next(i for i, (sql, _) in enumerate(captured)
                       if re.match(r"\s*ALTER\s+TABLE\s+%s\s+RENAME\s+TO\b" % re.escape(new_table),
                                   str(sql), re.I))
        create_sql, create_params = captured[0]
        create_sql = str(create_sql)
        if create_params:
            create_sql = create_sql % tuple(map(self.quote_value, create_params))
        altered = list(kwargs.get("alter_fields") or []) or (
            [kwargs["alter_field"]] if kwargs.get("alter_field") else [])
        quoted = self.quote_name

        # A dropped compressed column cannot be left out of a rebuild; it
        # goes first, and with the last one the table is plain again, which
        # Django's statements then change as they are.
        if delete_field is not None and delete_field.column in entry.columns:
            self._check_last_compressed_drop(entry, delete_field.column)
            self._alter(entry.table, "ALTER TABLE %s DROP COLUMN %s" % (
                quoted(table), quoted(delete_field.column)))
            entry = self._compressed().get(table.lower())
            if entry is None:
                for sql, params in captured:
                    self.execute(sql, params)
                return
        # Django's remake leaves only the indexes that the model names; the
        # rebuild would keep every index, and one of a column that changed
        # could not be made again.
        for index in self._own_indexes(entry):
            self._alter(entry.table, "DROP INDEX %s" % quoted(index))
        # The rebuild copies the columns that both definitions have, by name:
        # a renamed column is renamed first, a new one added with the value
        # that Django's copy would give the existing rows.
        for old_field, new_field in altered:
            if old_field.column != new_field.column and old_field.column and new_field.column:
                self._alter(entry.table, "ALTER TABLE %s RENAME COLUMN %s TO %s" % (
                    quoted(table), quoted(old_field.column), quoted(new_field.column)))
            if old_field.null and not new_field.null and not getattr(new_field, "generated", False):
                # What Django's copy gives the NULLs: coalesce(column, default).
                if getattr(new_field, "has_db_default", lambda: False)():
                    default, params = self.db_default_sql(new_field)
                else:
                    default, params = "%s", [self.effective_default(new_field)]
                super().execute("UPDATE %s SET %s = %s WHERE %s IS NULL" % (
                    quoted(table), quoted(new_field.column), default, quoted(new_field.column)),
                    params)
        if (create_field is not None and create_field.concrete and create_field.column
                and not create_field.many_to_many
                and not getattr(create_field, "generated", False)):
            default = self._copied_default(create_field)
            self._alter(entry.table, "ALTER TABLE %s ADD COLUMN %s %s%s" % (
                quoted(table), quoted(create_field.column),
                create_field.db_parameters(connection=self.connection)["type"],
                "" if default == "NULL" else " DEFAULT %s" % default))
        tables = self._compressed()
        self._alter(entry.table, self._referencing_backing(
            create_sql.replace(new_table, quoted(table)), tables))
        for sql, params in captured[renamed + 1:]:
            self.execute(sql, params)

    def _copied_default(self, field):
        if getattr(field, "has_db_default", lambda: False)():
            sql, params = self.db_default_sql(field)
            return sql % tuple(map(self.quote_value, params))
        return self.quote_value(self.effective_default(field))

    def _own_indexes(self, entry):
        """The indexes of the backing table that are not rowpack's own and not
        part of the table's definition (UNIQUE, PRIMARY KEY)."""
        with self.connection.cursor() as cursor:
            cursor.execute("select name, origin from pragma_index_list(%s)", [entry.backing])
            names = [name for name, origin in cursor.fetchall() if origin == "c"]
            own = []
            for name in names:
                cursor.execute("select name from pragma_index_info(%s)", [name])
                if not any(entry.is_dict_column(c) for (c,) in cursor.fetchall()):
                    own.append(name)
            return own

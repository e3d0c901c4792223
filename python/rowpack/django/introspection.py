"""Introspection that sees a compressed table as the plain table it stands
for: Django reads the view `docs`, which reports no key, no constraints and
no indexes, beside rowpack's own tables; it reads the backing table instead,
without rowpack's dictionary-id columns and their index and key, and leaves
rowpack's tables out."""
import re

from django.db.backends.sqlite3.introspection import (
    DatabaseIntrospection as SQLiteIntrospection,
)

from .storage import compressed_tables, is_rowpack_table, table_for_backing

_BACKQUOTED = re.compile(r"`((?:[^`]|``)*)`")


class DatabaseIntrospection(SQLiteIntrospection):
    def _stored(self, cursor, table_name):
        tables = compressed_tables(cursor)
        entry = tables.get(table_name.lower())
        return (entry.backing if entry else table_name), entry, tables

    def get_table_list(self, cursor):
        tables = compressed_tables(cursor)
        listed = []
        for info in super().get_table_list(cursor):
            if is_rowpack_table(info.name, tables):
                continue
            if info.name.lower() in tables:
                info = info._replace(type="t")
            listed.append(info)
        return listed

    def get_table_description(self, cursor, table_name):
        stored, entry, _ = self._stored(cursor, table_name)
        description = super().get_table_description(cursor, stored)
        if entry is None:
            return description
        return [info for info in description if not entry.is_dict_column(info.name)]

    def get_relations(self, cursor, table_name):
        stored, entry, tables = self._stored(cursor, table_name)
        relations = super().get_relations(cursor, stored)
        return {
            column: (target[0], table_for_backing(target[1], tables)) + tuple(target[2:])
            for column, target in relations.items()
            if entry is None or not entry.is_dict_column(column)
        }

    if hasattr(SQLiteIntrospection, "get_key_columns"):
        def get_key_columns(self, cursor, table_name):
            stored, entry, tables = self._stored(cursor, table_name)
            return [
                (column, table_for_backing(target, tables), target_column)
                for column, target, target_column in super().get_key_columns(cursor, stored)
                if entry is None or not entry.is_dict_column(column)
            ]

    if hasattr(SQLiteIntrospection, "get_primary_key_columns"):
        def get_primary_key_columns(self, cursor, table_name):
            stored, _, _ = self._stored(cursor, table_name)
            return super().get_primary_key_columns(cursor, stored)
    else:
        def get_primary_key_column(self, cursor, table_name):
            stored, _, _ = self._stored(cursor, table_name)
            return super().get_primary_key_column(cursor, stored)

    def _get_foreign_key_constraints(self, cursor, table_name):
        stored, entry, tables = self._stored(cursor, table_name)
        return self._as_plain(super()._get_foreign_key_constraints(cursor, stored), entry, tables)

    def get_constraints(self, cursor, table_name):
        stored, entry, tables = self._stored(cursor, table_name)
        return self._as_plain(super().get_constraints(cursor, stored), entry, tables)

    def _get_index_columns_orders(self, sql):
        # rowpack writes the backing table's name in backquotes, after which
        # Django's parser no longer finds the column list.
        return super()._get_index_columns_orders(_BACKQUOTED.sub(
            lambda m: '"%s"' % m.group(1).replace("``", "`").replace('"', '""'), sql))

    @staticmethod
    def _as_plain(constraints, entry, tables):
        plain = {}
        for name, constraint in constraints.items():
            columns = constraint.get("columns") or []
            # rowpack's index of dictionary ids and their key to _zstd_dicts.
            if entry is not None and any(entry.is_dict_column(c) for c in columns):
                continue
            target = constraint.get("foreign_key")
            if target:
                parent = (table_for_backing(target[0], tables),) + tuple(target[1:])
                constraint = dict(constraint, foreign_key=parent)
            plain[name] = constraint
        return plain

"""Which tables of a database rowpack compresses, and what they are stored
as: the view `docs` over the backing table `_docs_zstd`, which holds one
dictionary-id column `_<col>_dict` per compressed column."""


class Compressed:
    def __init__(self, table, columns):
        self.table = table
        self.columns = columns
        self.backing = "_%s_zstd" % table
        self.dict_columns = {"_%s_dict" % c for c in columns}

    def is_dict_column(self, column):
        # Django 3.2 reads some names out of the CREATE TABLE text, quotes
        # and all.
        return column.strip('`"[]') in self.dict_columns


def compressed_tables(cursor):
    """{lower-cased table name: Compressed} for the tables of the main
    database with a compressed column."""
    cursor.execute("select 1 from sqlite_master where type = 'table' and name = '_zstd_configs'")
    if cursor.fetchone() is None:
        return {}
    # A configuration whose view is gone (a dropped table not yet cleaned up)
    # compresses nothing.
    cursor.execute(
        "select json_extract(c.config, '$.table'), json_extract(c.config, '$.column') "
        "from _zstd_configs c join sqlite_master m "
        "on m.type = 'view' and m.name = json_extract(c.config, '$.table') collate nocase "
        "where json_valid(c.config) order by c.id")
    tables = {}
    for table, column in cursor.fetchall():
        if table is None or column is None:
            continue
        tables.setdefault(table.lower(), Compressed(table, []))
        entry = tables[table.lower()]
        entry.columns.append(column)
        entry.dict_columns.add("_%s_dict" % column)
    return tables


def is_rowpack_table(name, tables):
    """rowpack's bookkeeping tables and the backing tables of compressed ones."""
    lowered = name.lower()
    if lowered.startswith("_zstd_"):
        return True
    return any(lowered == t.backing.lower() for t in tables.values())


def table_for_backing(name, tables):
    """The compressed table that `name` backs, or `name` itself."""
    lowered = name.lower() if isinstance(name, str) else name
    for t in tables.values():
        if lowered == t.backing.lower():
            return t.table
    return name

from django.db.backends.sqlite3.features import DatabaseFeatures as SQLiteFeatures


class DatabaseFeatures(SQLiteFeatures):
    # rowpack refuses INSERT ... RETURNING through a compressed table's view,
    # whose INSTEAD OF trigger cannot report the row it wrote; the key comes
    # from last_insert_rowid(), which rowpack keeps as on the plain table.
    can_return_columns_from_insert = False
    can_return_rows_from_bulk_insert = False

"""A Django database backend: Django's SQLite backend with rowpack on every
connection, for applications whose tables have compressed columns.

    DATABASES = {"default": {"ENGINE": "rowpack.django", "NAME": "app.db"}}

What it changes, and why:

- every connection loads rowpack;
- inserts never use RETURNING, which rowpack refuses through a compressed
  table's view (a view cannot hand back the generated key): create(), save()
  and single-row inserts read last_insert_rowid() instead, as Django did
  before 4.0 on SQLite; bulk_create() leaves the new objects' keys unset, as
  on other databases without RETURNING;
- introspection reports a compressed table as the plain table it stands for
  (its key, columns, constraints and indexes, without rowpack's own), and
  leaves rowpack's backing and bookkeeping tables out of the table list, so
  makemigrations and inspectdb see the application's tables only;
- the schema editor sends each change of a table with a compressed column
  through zstd_alter_transparent(), so migrations need no change;
- rowpack.django.operations.CompressField switches compression on for a
  field in a migration (which must be `atomic = False`).
"""

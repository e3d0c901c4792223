"""The rowpack.django backend, on the Django that runs this file: one
application's models and data on a plain table and on a compressed one
(before and after maintenance), its migrations made by Django's own
makemigrations and run by migrate, and every id, count, row, introspected key
and schema compared with the plain table.

Each Django step runs in a child process (this file with --child), since
models.py changes between migrations and a process cannot reload its app
registry.
"""
import importlib
import json
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

import common

APP = "docsapp"
DOC_TABLE = APP + "_doc"

# The models before each migration, as a user edits them. Renames are
# confirmed to makemigrations' questions (the child answers y).
HEADER = "from django.db import models\n\n\n"
NOTE = textwrap.dedent("""
    class Note(models.Model):
        doc = models.ForeignKey({parent}, on_delete=models.CASCADE, related_name="notes")
        text = models.TextField(null=True)
    """)


def models(doc_fields, meta="", name="Doc"):
    body = "".join("    %s\n" % f for f in doc_fields)
    if meta:
        body += "\n    class Meta:\n" + "".join("        %s\n" % m for m in meta)
    return HEADER + "class %s(models.Model):\n%s\n" % (name, body) + NOTE.format(parent=name)


INITIAL = models(["title = models.TextField(null=True)", "body = models.TextField(null=True)"])
STEPS = [
    ("add fields", models([
        "title = models.TextField(null=True)", "body = models.TextField(null=True)",
        "rank = models.IntegerField(default=4)", "summary = models.TextField(null=True)"])),
    ("rename a field", models([
        "headline = models.TextField(null=True)", "body = models.TextField(null=True)",
        "rank = models.IntegerField(default=4)", "summary = models.TextField(null=True)"])),
    ("rename the compressed field", models([
        "headline = models.TextField(null=True)", "content = models.TextField(null=True)",
        "rank = models.IntegerField(default=4)", "summary = models.TextField(null=True)"])),
    ("add an index and a constraint", models([
        "headline = models.TextField(null=True)", "content = models.TextField(null=True)",
        "rank = models.IntegerField(default=4)", "summary = models.TextField(null=True)"], [
        "indexes = [models.Index(fields=['headline'], name='doc_headline_idx')]",
        "constraints = [models.UniqueConstraint(fields=['headline', 'rank'], name='doc_uniq')]"])),
    ("change types", models([
        "headline = models.TextField(null=True)", "content = models.TextField(null=True)",
        "rank = models.CharField(max_length=20, default='4')",
        "summary = models.TextField(default='none')"], [
        "indexes = [models.Index(fields=['headline'], name='doc_headline_idx')]",
        "constraints = [models.UniqueConstraint(fields=['headline', 'rank'], name='doc_uniq')]"])),
    ("remove a field, the index and the constraint", models([
        "headline = models.TextField(null=True)", "content = models.TextField(null=True)",
        "rank = models.CharField(max_length=20, default='4')"])),
    ("rename the model", models([
        "headline = models.TextField(null=True)", "content = models.TextField(null=True)",
        "rank = models.CharField(max_length=20, default='4')"], name="Paper")),
    ("remove the compressed field", models([
        "headline = models.TextField(null=True)",
        "rank = models.CharField(max_length=20, default='4')"], name="Paper")),
    ("delete the models", HEADER),
]
# rowpack renames a compressed table that other tables reference (and gives
# its name back to the backing table with its last compressed column) only
# with foreign keys enforced, which SQLite cannot switch inside the
# migration's transaction: the recipe is `atomic = False`.
NON_ATOMIC = {"rename the model", "remove the compressed field"}
ENABLE = textwrap.dedent("""
    from django.db import migrations
    from rowpack.django.operations import CompressField


    class Migration(migrations.Migration):
        atomic = False
        dependencies = [("docsapp", "0001_initial")]
        operations = [CompressField("doc", "body", chooser="'[nodict]'", level=3)]
    """)


RESULT = "\nchild's result: "

# --- the child: one Django step on one database --------------------------

def child(command, path, app_dir, arg):
    sys.path[:0] = [app_dir, os.path.join(common.ROOT, "python")]
    import django
    from django.conf import settings
    settings.configure(
        INSTALLED_APPS=[APP],
        DATABASES={"default": {"ENGINE": "rowpack.django", "NAME": path}},
        USE_TZ=False, DEFAULT_AUTO_FIELD="django.db.models.AutoField")
    django.setup()
    result = {"orm 1": orm_before, "orm 2": orm_after, "orm": orm_any, "migrate": migrate_step,
              "migrate to": migrate_to,
              "snapshot": lambda _: snapshot()}[command](arg)
    # makemigrations asks its questions on standard output.
    print(RESULT + json.dumps(result))


def orm_before(_):
    from django.db import IntegrityError, connection, transaction
    from docsapp.models import Doc, Note
    t = []
    with connection.cursor() as cursor:
        t.append(("foreign keys on", cursor.execute("pragma foreign_keys").fetchone()[0]))
    parent = Doc.objects.create(title="parent", body="a parent " * 30)
    t.append(("create", parent.pk))
    children = [Note.objects.create(doc_id=parent.pk, text=text) for text in ("a", "b")]
    t.append(("children by the returned id", [(c.pk, c.doc_id) for c in children]))
    try:
        with transaction.atomic():
            Note.objects.create(doc_id=parent.pk + 1000, text="dangling")
        t.append(("foreign key enforced", "no"))
    except IntegrityError:
        t.append(("foreign key enforced", "yes"))
    parent.title = "saved after create"
    parent.save()
    t.append(("save after create", list(Doc.objects.filter(pk=parent.pk).values_list("title"))))
    brief = Doc.objects.create(title="brief", body="deleted at once")
    t.append(("delete just created", brief.delete()))
    made = Doc.objects.bulk_create([Doc(title="bulk %d" % i, body="bulk body %d " % i * 30)
                                    for i in range(3)])
    t.append(("bulk insert", [d.pk for d in made]))
    try:
        with transaction.atomic():
            Doc.objects.create(title="rolled back", body="never kept")
            Doc.objects.filter(title="bulk 1").update(body="never kept either")
            raise RuntimeError("roll back")
    except RuntimeError:
        pass
    t.append(("rows", rows()))
    return t


def orm_after(_):
    from docsapp.models import Doc
    t = []
    fetched = Doc.objects.get(title="saved after create")
    fetched.body = "changed after " * 30
    fetched.save()
    # "bulk 2" keeps the value that maintenance compressed, for the
    # migrations to carry over.
    bulk = Doc.objects.filter(title__startswith="bulk").exclude(title="bulk 2")
    t.append(("update count", bulk.update(body="updated")))
    t.append(("delete count", Doc.objects.filter(pk=Doc.objects.order_by("pk")[1].pk).delete()))
    t.append(("create after", Doc.objects.create(title="after", body="body after " * 30).pk))
    t.append(("rows", rows()))
    return t


def orm_any(_):
    """Writes through whatever the models are after a migration."""
    from django.apps import apps
    models = {m.__name__: m for m in apps.get_app_config(APP).get_models()}
    parent_model = models.get("Doc") or models["Paper"]
    parent = parent_model.objects.create()
    note = models["Note"].objects.create(doc_id=parent.pk, text="after the migration")
    brief = parent_model.objects.create()
    return [("create", [parent.pk, note.pk, brief.pk]), ("delete", brief.delete()),
            ("update count", parent_model.objects.filter(pk__gte=parent.pk - 1).update()),
            ("rows", rows())]


def rows():
    from django.apps import apps
    from django.db import connection
    seen = {}
    with connection.cursor() as cursor:
        for model in apps.get_app_config(APP).get_models():
            table = model._meta.db_table
            seen[table] = [list(r) for r in cursor.execute(
                "select * from %s order by 1" % connection.ops.quote_name(table)).fetchall()]
    return seen


def migrate_step(step):
    import io
    from django.core.management import call_command
    from django.db import connection
    out = io.StringIO()
    call_command("makemigrations", APP, interactive=True, stdout=out)
    made = sorted(f for f in os.listdir(os.path.join(os.path.dirname(
        sys.modules[APP].__file__), "migrations")) if f[0].isdigit())[-1]
    refusal = None
    if step in NON_ATOMIC:
        with connection.cursor() as cursor:
            compressed = cursor.execute(
                "select count(*) from sqlite_master where name = '_zstd_configs'").fetchone()[0]
        if compressed:
            try:
                call_command("migrate", APP, stdout=out)
            except Exception as error:  # noqa: BLE001 - what the recipe answers
                refusal = str(error)
        migration = os.path.join(os.path.dirname(sys.modules[APP].__file__), "migrations", made)
        with open(migration) as f:
            text = f.read()
        with open(migration, "w") as f:
            f.write(text.replace("class Migration(migrations.Migration):\n",
                                 "class Migration(migrations.Migration):\n    atomic = False\n", 1))
        # The refused attempt imported the migration as it was.
        for module in [m for m in sys.modules if m.startswith(APP + ".migrations.")]:
            del sys.modules[module]
        importlib.invalidate_caches()
    call_command("migrate", APP, stdout=out)
    return {"refusal": refusal, "snapshot": snapshot()}


def migrate_to(target):
    """Migrates to `target`, and what came of it: the refusal, or where
    the table's name stands and its rows."""
    import io
    from django.core.management import call_command
    from django.db import connection
    try:
        call_command("migrate", APP, target, stdout=io.StringIO())
        refusal = None
    except Exception as error:  # noqa: BLE001 - the refusal is the result
        refusal = str(error)
    with connection.cursor() as cursor:
        kind = cursor.execute("select type from sqlite_master where name = %s",
                              [DOC_TABLE]).fetchone()[0]
        made = cursor.execute("select count(*) from sqlite_master where name = '_zstd_configs'")
        configs = made.fetchone()[0] and cursor.execute(
            "select count(*) from _zstd_configs").fetchone()[0]
    return {"refusal": refusal, "kind": kind, "configs": configs, "rows": rows()}


def snapshot():
    """What Django sees of the schema, and every row."""
    import io
    from django.apps import apps
    from django.core.management import call_command
    from django.db import connection
    inspected = io.StringIO()
    call_command("inspectdb", stdout=inspected)
    seen = {"inspectdb": inspected.getvalue(), "rows": rows(), "tables": {}}
    with connection.cursor() as cursor:
        introspection = connection.introspection
        seen["table list"] = sorted(
            (t.name, t.type) for t in introspection.get_table_list(cursor))
        for model in apps.get_app_config(APP).get_models():
            table = model._meta.db_table
            constraints = introspection.get_constraints(cursor, table)
            seen["tables"][table] = {
                "columns": [[c.name, c.type_code, c.null_ok, c.pk]
                            for c in introspection.get_table_description(cursor, table)],
                "primary key": introspection.get_primary_key_column(cursor, table),
                "relations": sorted(map(list, introspection.get_relations(cursor, table).items())),
                # An automatic index is named after the table SQLite holds.
                "constraints": sorted(
                    json.dumps(dict(c, name=None if n.startswith("sqlite_autoindex") else n),
                               sort_keys=True)
                    for n, c in constraints.items()),
            }
        seen["integrity"] = cursor.execute("pragma integrity_check").fetchall()
        seen["foreign key check"] = cursor.execute("pragma foreign_key_check").fetchall()
    return seen


# --- the test -------------------------------------------------------------

def run(command, path, app_dir, arg=""):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", command, path,
                           app_dir, arg], input="y\n" * 8, capture_output=True, text=True,
                          env=env, timeout=300)
    if done.returncode != 0:
        raise AssertionError("%s %s failed:\n%s" % (command, arg, done.stderr[-4000:]))
    return json.loads(done.stdout.split(RESULT, 1)[1])


def write_models(app_dir, text):
    with open(os.path.join(app_dir, APP, "models.py"), "w") as f:
        f.write(text)


def maintain(path):
    db = common.connect(path)
    while db.execute("select zstd_incremental_maintenance(null, 1)").fetchone()[0]:
        pass
    db.close()


def compressed_values(path, table, column):
    db = common.connect(path)
    try:
        return db.execute("select count(*) from _%s_zstd where _%s_dict is not null"
                          % (table, column)).fetchone()[0]
    finally:
        db.close()


def application(directory, name, compressed, maintained):
    """The application's life on one database: its transcript, and what the
    compressed variants must also show."""
    app_dir = os.path.join(directory, name)
    os.makedirs(os.path.join(app_dir, APP, "migrations"))
    for package in (os.path.join(app_dir, APP), os.path.join(app_dir, APP, "migrations")):
        open(os.path.join(package, "__init__.py"), "w").close()
    path = os.path.join(directory, name + ".db")
    write_models(app_dir, INITIAL)
    t = [("initial", run("migrate", path, app_dir, "initial")["snapshot"])]
    if compressed:
        with open(os.path.join(app_dir, APP, "migrations", "0002_compress.py"), "w") as f:
            f.write(ENABLE)
        t.append(("compress", run("migrate", path, app_dir, "compress")["snapshot"]))
    else:
        t.append(("compress", t[0][1]))
    t.append(("orm before", run("orm 1", path, app_dir)))
    if maintained:
        maintain(path)
        assert compressed_values(path, DOC_TABLE, "body") > 0, "maintenance compressed nothing"
    t.append(("orm after", run("orm 2", path, app_dir)))
    refusals = {}
    still_compressed = None
    for step, text in STEPS:
        write_models(app_dir, text)
        done = run("migrate", path, app_dir, step)
        refusals[step] = done["refusal"]
        t.append((step, done["snapshot"]))
        if step == "rename the model" and maintained:
            still_compressed = compressed_values(path, APP + "_paper", "content")
        t.append((step + ": orm", run("orm", path, app_dir) if text != HEADER else None))
    return t, refusals, still_compressed


class DjangoBackend(unittest.TestCase):
    def test_application_as_on_a_plain_table(self):
        with tempfile.TemporaryDirectory(prefix="rowpack_django_") as directory:
            plain, _, _ = application(directory, "plain", False, False)
            facts = dict(plain)
            self.assertEqual(dict(facts["orm before"])["create"], 1)
            self.assertEqual(dict(facts["orm before"])["foreign key enforced"], "yes")
            self.assertEqual(facts["initial"]["tables"][DOC_TABLE]["primary key"], "id")
            self.assertIn("rank", json.dumps(facts["add fields"]["tables"][DOC_TABLE]["columns"]))
            for name, compressed, maintained in common.VARIANTS:
                seen, refusals, still_compressed = application(
                    directory, name.replace(" ", "_").replace(",", ""), compressed, maintained)
                self.assertEqual([s for s, _ in seen], [s for s, _ in plain], name)
                for (step, expected), (_, got) in zip(plain, seen):
                    self.assertEqual(got, expected, "%s: %s" % (name, step))
                for step in NON_ATOMIC:
                    self.assertIn("atomic = False", refusals[step] or "", "%s: %s" % (name, step))
                if maintained:
                    # The migrations carried the compressed values over as
                    # they were stored.
                    self.assertGreater(still_compressed, 0, name)

    def test_compress_field_forwards_and_backwards(self):
        with tempfile.TemporaryDirectory(prefix="rowpack_django_") as directory:
            app_dir = os.path.join(directory, "app")
            migrations = os.path.join(app_dir, APP, "migrations")
            os.makedirs(migrations)
            for package in (os.path.join(app_dir, APP), migrations):
                open(os.path.join(package, "__init__.py"), "w").close()
            path = os.path.join(directory, "app.db")
            write_models(app_dir, INITIAL)
            run("migrate", path, app_dir, "initial")
            stored = run("orm 1", path, app_dir)[-1][1]
            # Inside Django's transaction, enabling would fail with SQLite's
            # "Could not start transaction": the operation says what to do.
            with open(os.path.join(migrations, "0002_compress.py"), "w") as f:
                f.write(ENABLE.replace("atomic = False", "atomic = True"))
            atomic = run("migrate to", path, app_dir, "0002")
            self.assertIn("atomic = False", atomic["refusal"] or "")
            self.assertEqual((atomic["kind"], atomic["configs"]), ("table", 0))
            with open(os.path.join(migrations, "0002_compress.py"), "w") as f:
                f.write(ENABLE)
            forwards = run("migrate to", path, app_dir, "0002")
            backwards = run("migrate to", path, app_dir, "0001")
            self.assertEqual(
                [(d["refusal"], d["kind"], d["configs"], d["rows"]) for d in (forwards, backwards)],
                [(None, "view", 1, stored), (None, "table", 0, stored)])


if __name__ == "__main__":
    if sys.argv[1:2] == ["--child"]:
        child(*sys.argv[2:6])
    else:
        unittest.main()

"""Django 3.2's ORM, standalone, on a compressed table: create() ids,
save() after create(), delete() of a just-created object, and the counts of
update() and delete(), as on the plain table."""
import os
import sys
import unittest

import common

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import django  # noqa: E402
from django.conf import settings  # noqa: E402

settings.configure(
    INSTALLED_APPS=["django_docs"],
    DATABASES={"default": {"ENGINE": "django.db.backends.sqlite3", "NAME": ":memory:"}},
    USE_TZ=False,
)
django.setup()

from django.db import connections  # noqa: E402
from django.db.backends.signals import connection_created  # noqa: E402

from django_docs.models import Doc, Note  # noqa: E402


def load_rowpack(sender, connection, **kwargs):
    common.rowpack.load(connection.connection)


connection_created.connect(load_rowpack)


def scenario(path, between):
    connections["default"].close()
    connections["default"].settings_dict["NAME"] = path
    t = []
    parent = Doc.objects.create(title="parent", body="a parent")
    t.append(("create", parent.pk))
    children = [Note.objects.create(doc=parent, text=text) for text in ("a", "b")]
    t.append(("children", [(c.pk, c.doc_id) for c in children]))
    parent.title = "saved after create"
    parent.save()
    t.append(("count after save", Doc.objects.count()))
    brief = Doc.objects.create(title="brief", body="deleted at once")
    t.append(("delete just created", brief.delete()))
    Doc.objects.bulk_create([Doc(title=f"bulk {i}", body="b") for i in range(3)])
    connections["default"].close()
    between()
    fetched = Doc.objects.get(pk=1)
    fetched.body = "changed after"
    fetched.save()
    t.append(("update count", Doc.objects.filter(title__startswith="bulk").update(body="u")))
    t.append(("delete count", Doc.objects.filter(title="bulk 0").delete()))
    t.append(("delete parent", Doc.objects.get(pk=parent.pk).delete()))
    t.append(("rows", list(Doc.objects.order_by("pk").values_list("pk", "title", "body"))))
    t.append(("notes", list(Note.objects.order_by("pk").values_list("pk", "doc_id", "text"))))
    connections["default"].close()
    return t


class Django(unittest.TestCase):
    def test_orm_as_on_a_plain_table(self):
        plain = dict(common.run_against_plain(self, scenario))
        self.assertEqual(plain["create"], 2)
        self.assertEqual(plain["update count"], 3)


if __name__ == "__main__":
    unittest.main()

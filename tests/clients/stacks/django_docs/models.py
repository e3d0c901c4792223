"""The models of the Django stack test, over tables made beforehand."""
from django.db import models


class Doc(models.Model):
    title = models.TextField(null=True)
    body = models.TextField(null=True)

    class Meta:
        app_label = "django_docs"
        db_table = "docs"
        managed = False


class Note(models.Model):
    doc = models.ForeignKey(Doc, on_delete=models.CASCADE, related_name="notes")
    text = models.TextField(null=True)

    class Meta:
        app_label = "django_docs"
        db_table = "notes"
        managed = False

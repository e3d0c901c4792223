"""Migration operations for rowpack.

    from rowpack.django.operations import CompressField

    class Migration(migrations.Migration):
        atomic = False  # enabling runs in a transaction of its own
        dependencies = [("docs", "0001_initial")]
        operations = [CompressField("doc", "body", chooser="'[nodict]'", level=3)]
"""
import json

from django.db import NotSupportedError
from django.db.migrations.operations.base import Operation


class CompressField(Operation):
    """Switches compression on for a field's column (zstd_enable_transparent);
    backwards, off again (zstd_disable_transparent). The models do not change:
    the table keeps its name and columns."""

    reversible = True
    reduces_to_sql = False

    def __init__(self, model_name, field_name, chooser="'[nodict]'", level=None):
        self.model_name = model_name
        self.field_name = field_name
        self.chooser = chooser
        self.level = level

    def deconstruct(self):
        kwargs = {"chooser": self.chooser}
        if self.level is not None:
            kwargs["level"] = self.level
        return self.__class__.__qualname__, [self.model_name, self.field_name], kwargs

    def state_forwards(self, app_label, state):
        pass

    def _table_and_column(self, app_label, state):
        model = state.apps.get_model(app_label, self.model_name)
        return model, model._meta.db_table, model._meta.get_field(self.field_name).column

    def database_forwards(self, app_label, schema_editor, from_state, to_state):
        model, table, column = self._table_and_column(app_label, to_state)
        if not self.allow_migrate_model(schema_editor.connection.alias, model):
            return
        if schema_editor.connection.in_atomic_block:
            # Enabling starts a transaction of its own; inside Django's it
            # would fail with "Could not start transaction".
            raise NotSupportedError(
                "CompressField(%r, %r) switches compression on, which cannot run inside a "
                "transaction: add `atomic = False` to the Migration class"
                % (self.model_name, self.field_name))
        config = {"table": table, "column": column, "dict_chooser": self.chooser}
        if self.level is not None:
            config["compression_level"] = self.level
        with schema_editor.connection.cursor() as cursor:
            cursor.execute("SELECT zstd_enable_transparent(%s)", [json.dumps(config)])

    def database_backwards(self, app_label, schema_editor, from_state, to_state):
        model, table, column = self._table_and_column(app_label, from_state)
        if not self.allow_migrate_model(schema_editor.connection.alias, model):
            return
        with schema_editor.connection.cursor() as cursor:
            cursor.execute("SELECT zstd_disable_transparent(%s, %s)", [table, column])

    def describe(self):
        return "Compress %s.%s" % (self.model_name, self.field_name)

    @property
    def migration_name_fragment(self):
        return "compress_%s_%s" % (self.model_name.lower(), self.field_name.lower())

# The extension's sources, one list per layer (src/<layer>/), and the layers
# each one may stand on. The main build makes a library of every layer from
# these lists, the fuzz build compiles the same lists, and the layering test
# (cmake/check_layers.cmake) refuses an include that crosses the table.
#
# Paths are relative to src/.
set(ROWPACK_LAYERS
  common log sqlite rules dictionaries codec dict_training schema maintenance)

set(ROWPACK_LAYER_common_SOURCES common/error.cc common/text.cc common/utf8.cc)
set(ROWPACK_LAYER_common_DEPS)

set(ROWPACK_LAYER_log_SOURCES log/filter.cc log/line_format.cc log/logger.cc)
set(ROWPACK_LAYER_log_DEPS common)

set(ROWPACK_LAYER_sqlite_SOURCES
  sqlite/call.cc sqlite/changes_sink.cc sqlite/replication.cc sqlite/routine_table.cc
  sqlite/statement.cc
  sqlite/value.cc)
set(ROWPACK_LAYER_sqlite_DEPS common log)

# What needs no database: names, the configuration record and its reader,
# the arithmetic of dictionaries and chunks, DDL scanning, and the texts of
# views and triggers. The command links it too.
set(ROWPACK_LAYER_rules_SOURCES
  rules/alter_statement.cc rules/config.cc rules/group_decisions.cc rules/maintenance_math.cc rules/schema_text.cc
  rules/sql_text.cc
  rules/view_trigger_sql.cc)
set(ROWPACK_LAYER_rules_DEPS common)

set(ROWPACK_LAYER_dictionaries_SOURCES
  dictionaries/dict_cache.cc dictionaries/dict_schema.cc dictionaries/dict_table.cc
  dictionaries/dict_use.cc dictionaries/group_dicts.cc dictionaries/maintenance_dicts.cc)
set(ROWPACK_LAYER_dictionaries_DEPS common log sqlite rules)

set(ROWPACK_LAYER_codec_SOURCES
  codec/compress.cc codec/decompress.cc codec/dict_argument.cc codec/dict_for_reads.cc
  codec/frame_decoding.cc codec/zstd_contexts.cc)
set(ROWPACK_LAYER_codec_DEPS common log sqlite rules dictionaries)

set(ROWPACK_LAYER_dict_training_SOURCES dict_training/train_dict.cc)
set(ROWPACK_LAYER_dict_training_DEPS common log sqlite dictionaries)

set(ROWPACK_LAYER_schema_SOURCES
  schema/alter_transparent.cc schema/backing_table_guard.cc schema/config_table.cc schema/disable_transparent.cc schema/enable_transparent.cc
  schema/introspection.cc schema/schema_change.cc schema/schema_objects.cc
  schema/write_reports.cc)
set(ROWPACK_LAYER_schema_DEPS common log sqlite rules dictionaries)

set(ROWPACK_LAYER_maintenance_SOURCES
  maintenance/chunks.cc maintenance/group_dictionaries.cc maintenance/group_retraining.cc maintenance/incremental_maintenance.cc
  maintenance/listing_memory.cc
  maintenance/maintenance_failure.cc maintenance/maintenance_workers.cc
  maintenance/pending_rows.cc maintenance/recompression.cc)
# codec: maintenance compresses with the encoder of zstd_compress_col;
# dict_training: it trains collected samples outside any statement.
set(ROWPACK_LAYER_maintenance_DEPS common log sqlite rules dictionaries codec dict_training schema)

# The registration: the only code that includes every layer. The entry
# point is compiled into the shared library itself.
set(ROWPACK_REGISTRATION_SOURCES extension/register_functions.cc)
set(ROWPACK_ENTRY_POINT_SOURCE extension/entry_point.cc)
# The preloadable library that makes every connection of a program load the
# extension (a C file of its own, outside the extension's layers).
set(ROWPACK_AUTOLOAD_SOURCE extension/autoload.c)

# All sources of the layers and the registration, as absolute paths.
function(rowpack_all_sources out src_root)
  set(all)
  foreach(layer ${ROWPACK_LAYERS})
    foreach(f ${ROWPACK_LAYER_${layer}_SOURCES})
      list(APPEND all "${src_root}/${f}")
    endforeach()
  endforeach()
  foreach(f ${ROWPACK_REGISTRATION_SOURCES})
    list(APPEND all "${src_root}/${f}")
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

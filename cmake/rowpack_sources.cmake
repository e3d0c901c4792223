# The extension's sources, one list per layer (src/<layer>/), and the layers
# each one may stand on. The main build makes a library of every layer from
# these lists, the fuzz build compiles the same lists, and the layering test
# (cmake/check_layers.cmake) refuses an include that crosses the table.
#
# Paths are relative to src/.
set(ROWPACK_LAYERS common log sqlite dict_management basic dict_training transparent)

set(ROWPACK_LAYER_common_SOURCES common/error.cc common/text.cc common/utf8.cc)
set(ROWPACK_LAYER_common_DEPS)

set(ROWPACK_LAYER_log_SOURCES log/filter.cc log/line_format.cc log/logger.cc)
set(ROWPACK_LAYER_log_DEPS common)

set(ROWPACK_LAYER_sqlite_SOURCES
  sqlite/call.cc sqlite/changes_sink.cc sqlite/routine_table.cc sqlite/statement.cc
  sqlite/value.cc)
set(ROWPACK_LAYER_sqlite_DEPS common log)

set(ROWPACK_LAYER_dict_management_SOURCES
  dict_management/dict_cache.cc dict_management/dict_schema.cc dict_management/dict_table.cc
  dict_management/dict_use.cc)
set(ROWPACK_LAYER_dict_management_DEPS common log sqlite)

set(ROWPACK_LAYER_basic_SOURCES basic/compress.cc basic/decompress.cc basic/zstd_contexts.cc)
set(ROWPACK_LAYER_basic_DEPS common log sqlite dict_management)

set(ROWPACK_LAYER_dict_training_SOURCES dict_training/train_dict.cc)
set(ROWPACK_LAYER_dict_training_DEPS common log sqlite dict_management)

set(ROWPACK_LAYER_transparent_SOURCES
  transparent/config.cc transparent/config_table.cc transparent/disable_transparent.cc
  transparent/enable_transparent.cc transparent/incremental_maintenance.cc
  transparent/listing_memory.cc
  transparent/introspection.cc transparent/maintenance_failure.cc transparent/maintenance_math.cc
  transparent/maintenance_workers.cc transparent/pending_rows.cc transparent/schema_change.cc
  transparent/schema_objects.cc transparent/schema_text.cc
  transparent/sql_text.cc transparent/view_trigger_sql.cc transparent/write_reports.cc)
# basic: maintenance compresses with the encoder of zstd_compress_col.
set(ROWPACK_LAYER_transparent_DEPS common log sqlite dict_management basic)

# The registration: the only code that includes every layer. The entry
# point is compiled into the shared library itself.
set(ROWPACK_REGISTRATION_SOURCES create_extension/register_functions.cc)
set(ROWPACK_ENTRY_POINT_SOURCE create_extension/entry_point.cc)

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

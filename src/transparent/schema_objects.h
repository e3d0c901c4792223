// Names and SQL texts of the objects that enabling creates: backing table,
// dictionary-id column and index, the decompressing view and its INSTEAD OF
// triggers. SQLite stores these texts verbatim, so they are fixed to the
// character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "create_extension/error.h"
#include "create_extension/sqlite_api.h"
#include "transparent/sql_text.h"

namespace rowpack {

std::string backing_table_name(std::string_view table);        // _{table}_zstd
std::string dict_id_column_name(std::string_view column);      // _{column}_dict
std::string dict_id_index_name(std::string_view dict_column);  // {dictcol}_idx

// Unquoted trigger names: {table}_insert_trigger, {table}_delete_trigger,
// {table}_update_{column}_trigger.
std::string insert_trigger_name(std::string_view table);
std::string delete_trigger_name(std::string_view table);
std::string update_trigger_name(std::string_view table, std::string_view column);

// "old.`a` = `a` and old.`b` = `b`" over the primary-key columns.
std::string row_match_condition(const std::vector<ColumnInfo>& primary_key);

// The statement texts, exactly as they are executed (and stored by SQLite).
// Only the view can fail to build: a compressed column whose declared type
// has neither text nor blob affinity is refused, under the context
// "could not construct select in view".
std::string drop_view_sql(std::string_view table);
Result<std::string> view_sql(const std::vector<ColumnInfo>& columns, std::string_view table,
                             std::string_view backing);
std::string insert_trigger_sql(const std::vector<ColumnInfo>& columns, std::string_view table,
                               std::string_view backing);
std::string delete_trigger_sql(std::string_view table, std::string_view backing,
                               std::string_view condition);
// The trigger that routes an UPDATE OF `column` through the view.
std::string update_trigger_sql(const ColumnInfo& column, std::string_view table,
                               std::string_view backing, std::string_view condition);

Status create_view(sqlite3* db, const std::vector<ColumnInfo>& columns, std::string_view table,
                   std::string_view backing, bool view_exists);
Status create_insert_trigger(sqlite3* db, const std::vector<ColumnInfo>& columns,
                             std::string_view table, std::string_view backing);
Status create_delete_trigger(sqlite3* db, std::string_view table, std::string_view backing,
                             std::string_view condition);
Status create_update_triggers(sqlite3* db, const std::vector<ColumnInfo>& columns,
                              std::string_view table, std::string_view backing,
                              std::string_view condition);

}  // namespace rowpack

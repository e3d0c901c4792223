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

std::string backing_table_name(std::string_view table);    // _{table}_zstd
std::string dict_id_column_name(std::string_view column);  // _{column}_dict
std::string dict_id_index_name(std::string_view dict_column);  // {dictcol}_idx

// "old.`a` = `a` and old.`b` = `b`" over the primary-key columns.
std::string row_match_condition(const std::vector<ColumnInfo>& primary_key);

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

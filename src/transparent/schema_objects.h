// Names and SQL texts of the objects that enabling creates: backing table,
// dictionary-id column and index, the decompressing view and its INSTEAD OF
// triggers. SQLite stores these texts verbatim, so they are fixed to the
// character.
//
// The view must answer every query as the table did, so it repeats what a
// function call would lose: a compressed column keeps its collation, and
// one of text affinity keeps that affinity through a scalar subquery whose
// arms are a column reference and a cast. The triggers find a row by its
// whole key compared with IS, so a NULL in a key column still matches, and
// refuse a write that the key cannot aim at one row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sqlite/api.h"
#include "transparent/sql_text.h"

namespace rowpack {

std::string backing_table_name(std::string_view table);        // _{table}_zstd
std::string dict_id_column_name(std::string_view column);      // _{column}_dict
std::string dict_id_index_name(std::string_view dict_column);  // {dictcol}_idx

// Unquoted trigger names: {table}_insert_trigger, {table}_delete_trigger,
// {table}_update_trigger.
std::string insert_trigger_name(std::string_view table);
std::string delete_trigger_name(std::string_view table);
std::string update_trigger_name(std::string_view table);

// Everything the view and trigger texts are built from.
struct TableShape {
  std::string table;                // the view's name
  std::string backing;              // the backing table's name
  std::vector<ColumnInfo> columns;  // of the backing table, in column order
  std::string rowid_alias;          // a name of the rowid that no column shadows
  // Text that only this view's definition holds: the decompressor finds the
  // database, and so the dictionaries, that the view belongs to by it.
  std::string db_tag;
};

// "old.`a` is `a` and old.`b` is `b`" over the primary-key columns.
std::string row_match_condition(const std::vector<ColumnInfo>& columns);

// The message of the refusal when several rows share a key that holds NULL.
std::string ambiguous_key_message(std::string_view table, std::string_view backing);

// The statement texts, exactly as they are executed (and stored by SQLite).
// Only the view can fail to build: a compressed column whose declared type
// has neither text nor blob affinity is refused, under the context
// "could not construct select in view".
std::string drop_view_sql(std::string_view table);
Result<std::string> view_sql(const TableShape& shape);
std::string insert_trigger_sql(const TableShape& shape);
std::string delete_trigger_sql(const TableShape& shape);
std::string update_trigger_sql(const TableShape& shape);

Status create_view(sqlite3* db, const TableShape& shape, bool view_exists);
Status create_insert_trigger(sqlite3* db, const TableShape& shape);
Status create_delete_trigger(sqlite3* db, const TableShape& shape);
Status create_update_trigger(sqlite3* db, const TableShape& shape);

}  // namespace rowpack

// zstd_disable_transparent and zstd_refresh_transparent. Both run in one
// transaction of their own, or as a savepoint of the caller's: either the
// whole change happens or nothing does.
#include "schema/disable_transparent.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/fixed_texts.h"
#include "common/text.h"
#include "dictionaries/dict_table.h"
#include "log/logger.h"
#include "rules/config.h"
#include "rules/names.h"
#include "rules/sql_text.h"
#include "schema/backing_table_guard.h"
#include "schema/config_table.h"
#include "schema/introspection.h"
#include "schema/schema_change.h"
#include "schema/schema_objects.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

Status disable(sqlite3* db, std::string_view asked_table, std::string_view asked_column) {
  ROWPACK_ASSIGN_OR_RETURN(std::vector<StoredColumn> stored, stored_columns_of(db, asked_table));
  const std::string table = stored.empty() ? std::string(asked_table) : stored.front().table;
  std::string column(asked_column);
  std::vector<int64_t> ids;
  std::vector<std::string> remaining;
  for (const auto& s : stored) {
    if (equal_ignoring_ascii_case(s.column, asked_column)) {
      column = s.column;
      ids.push_back(s.id);
    } else if (std::find(remaining.begin(), remaining.end(), s.column) == remaining.end()) {
      remaining.push_back(s.column);
    }
  }
  const std::string backing = backing_table_name(table);
  if (!table_exists(db, backing)) {
    // Renamed by hand, the backing table still holds compressed values:
    // undoing only the configuration would leave them unreadable for good.
    if (auto renamed = renamed_backing_table(db, table)) {
      return Error(renamed_backing_message(table, *renamed));
    }
    if (ids.empty()) {
      return Error(fmt::format("Column {} of {} is not compressed", column, table));
    }
    // The compressed table was dropped: only its configuration is left.
    ROWPACK_WARN(log::kTransparent, "{}.{}: table {} is gone, removing its configuration", table,
                 column, backing);
    return delete_stored(db, ids);
  }
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<std::string> dict_id_columns,
                           get_dict_id_columns(db, backing));
  const bool has_dict_id_column = std::find(dict_id_columns.begin(), dict_id_columns.end(),
                                            dict_id_column_name(column)) != dict_id_columns.end();
  // Without a configuration that names it, the column is still compressed
  // when the backing table holds its dictionary-id column (the row was
  // edited beyond reading): what the schema shows is undone all the same.
  if (ids.empty() && !has_dict_id_column) {
    return Error(fmt::format("Column {} of {} is not compressed", column, table));
  }

  // The view goes with the last compressed column, and its INSTEAD OF
  // triggers with it; a table takes no INSTEAD OF trigger, so the user's are
  // not dropped without a word but named, before anything changes.
  if (remaining.empty()) {
    ROWPACK_ASSIGN_OR_RETURN(const std::vector<ViewTrigger> user_triggers,
                             user_triggers_on_view(db, table, backing));
    if (!user_triggers.empty()) {
      std::vector<std::string> names;
      names.reserve(user_triggers.size());
      for (const ViewTrigger& t : user_triggers) names.push_back(quote_identifier(t.name));
      return Error(fmt::format(
          "Can't disable compression of {}.{}: the view {} has triggers of its own ({}), which "
          "dropping the view would drop; drop them, disable compression, and create them again "
          "on the table as AFTER triggers",
          table, column, quote_identifier(table), join(names, ", ")));
    }
  }
  ROWPACK_ASSIGN_OR_RETURN(std::vector<ColumnInfo> before, backing_columns(db, backing, remaining));
  auto info = std::find_if(before.begin(), before.end(),
                           [&](const ColumnInfo& c) { return c.name == column; });
  if (info == before.end()) {
    return Error(fmt::format("Column {} does not exist in {}", column, backing));
  }
  const int text_flag = column_affinity(info->coltype) == ColumnAffinity::Text ? 1 : 0;
  const std::string col = quote_identifier(column);
  const std::string dictcol_name = dict_id_column_name(column);
  const std::string dictcol = quote_identifier(dictcol_name);
  const bool view_exists = object_exists(db, "view", table);

  // The view names the dictionary-id column, and SQLite refuses to drop a
  // column that a view uses: first a view that no longer does.
  std::vector<ColumnInfo> without = before;
  for (ColumnInfo& c : without) {
    if (c.name == dictcol_name) c.is_dict_id = true;
  }
  ROWPACK_RETURN_IF_ERROR(
      create_view_and_triggers(db, table, backing, std::move(without), view_exists));

  ROWPACK_RETURN_IF_ERROR_CTX(
      run_statement(db, fmt::format("update {0} set {1} = zstd_decompress_col({1}, {2}, {3}, "
                                    "true), {3} = null where {3} is not null",
                                    quote_identifier(backing), col, text_flag, dictcol)),
      fmt::format("Could not decompress {}.{}", table, column));
  ROWPACK_ASSIGN_OR_RETURN(std::vector<std::string> indexes, indexes_on(db, backing, dictcol_name));
  for (const auto& index : indexes) {
    ROWPACK_RETURN_IF_ERROR_CTX(
        run_statement(db, fmt::format("drop index {}", quote_identifier(index))),
        "Could not drop index on dictid");
  }
  ROWPACK_RETURN_IF_ERROR_CTX(run_statement(db, fmt::format("alter table {} drop column {}",
                                                            quote_identifier(backing), dictcol)),
                              "Could not drop dictid column");
  ROWPACK_RETURN_IF_ERROR_CTX(delete_stored(db, ids), "Could not delete config");

  if (!remaining.empty()) return ok_status();
  // The last compressed column: the table takes its name back, and with it
  // the references of other views, triggers and foreign keys.
  ROWPACK_RETURN_IF_ERROR_CTX(
      run_statement(db, fmt::format("drop view {}", quote_identifier(table))),
      "Could not drop view");
  ROWPACK_RETURN_IF_ERROR_CTX(rename_keeping_references(db, backing, table),
                              "Could not rename table");
  // The table's own triggers insert into the table itself again.
  return retarget_own_trigger_inserts(db, table, backing, table, "");
}

Status refresh(sqlite3* db, std::string_view asked_table) {
  ROWPACK_ASSIGN_OR_RETURN(std::vector<StoredColumn> stored, stored_columns_of(db, asked_table));
  if (stored.empty()) return Error(fmt::format("Table {} is not compressed", asked_table));
  const std::string& table = stored.front().table;
  const std::string backing = backing_table_name(table);
  if (!table_exists(db, backing)) {
    if (auto renamed = renamed_backing_table(db, table)) {
      return Error(renamed_backing_message(table, *renamed));
    }
    return Error(
        fmt::format("Table {} is gone: its backing table {} does not exist", table, backing));
  }
  std::vector<std::string> compressed;
  compressed.reserve(stored.size());
  for (const auto& s : stored) compressed.push_back(s.column);
  ROWPACK_ASSIGN_OR_RETURN(std::vector<ColumnInfo> columns,
                           backing_columns(db, backing, compressed));
  for (const auto& name : compressed) {
    const bool present = std::any_of(columns.begin(), columns.end(), [&](const ColumnInfo& c) {
      return c.name == name && !c.is_dict_id;
    });
    if (!present) {
      return Error(fmt::format(
          "Compressed column {} is no longer in {}: a compressed column cannot be renamed or "
          "dropped; disable its compression first",
          name, backing));
    }
  }
  // Databases from before the dictionary table had its guard get it here,
  // where the docs send them after an upgrade (docs/limits.md).
  ROWPACK_RETURN_IF_ERROR(create_dict_table(db));
  bool view_exists = object_exists(db, "view", table);
  std::vector<ViewTrigger> user_triggers;
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<std::string> referencing,
                           tables_referencing(db, table));
  if (!referencing.empty()) {
    ROWPACK_INFO(log::kTransparent, "{}: moving the foreign keys of {} to {}", table,
                 join(referencing, ", "), backing);
    ROWPACK_ASSIGN_OR_RETURN(user_triggers,
                             move_references_to_backing(db, table, backing, view_exists));
    view_exists = false;
  }
  ROWPACK_RETURN_IF_ERROR(
      create_view_and_triggers(db, table, backing, std::move(columns), view_exists));
  return create_user_triggers(db, table, user_triggers);
}

Result<Value> done() {
  ROWPACK_ASSIGN_OR_RETURN(Bytes text, Bytes::copy_of(fixed_texts::kDone));
  return Value(Text{std::move(text)});
}

// zstd_disable_transparent(table, column), zstd_refresh_transparent(table)
constexpr int kTableArgument = 0;
constexpr int kColumnArgument = 1;

}  // namespace

Result<Value> zstd_disable_transparent(Call& call) {
  ROWPACK_ASSIGN_OR_RETURN(std::string_view table, call.text(kTableArgument));
  ROWPACK_ASSIGN_OR_RETURN(std::string_view column, call.text(kColumnArgument));
  sqlite3* db = call.db();
  ROWPACK_RETURN_IF_ERROR_CTX(in_schema_transaction(db, "zstd_disable_transparent",
                                                    [&]() { return disable(db, table, column); }),
                              fmt::format("disabling compression of {}.{}", table, column));
  follow_configurations(db, table);
  return done();
}

Result<Value> zstd_refresh_transparent(Call& call) {
  ROWPACK_ASSIGN_OR_RETURN(std::string_view table, call.text(kTableArgument));
  sqlite3* db = call.db();
  ROWPACK_RETURN_IF_ERROR_CTX(
      in_schema_transaction(db, "zstd_refresh_transparent", [&]() { return refresh(db, table); }),
      fmt::format("refreshing the view of {}", table));
  return done();
}

}  // namespace rowpack

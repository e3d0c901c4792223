#include "transparent/introspection.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "create_extension/db.h"
#include "create_extension/log.h"

namespace rowpack {

namespace {

// The filter on type keeps views out: a view of the given name counts as 0.
constexpr std::string_view kTableExistsQuery =
    "select count(`type`) from sqlite_master where name = ? and type = 'table'";

// Dictionary-id columns are recognised by their foreign key to _zstd_dicts, not by how they are
// named. "from" and "table" are SQL keywords, hence the quotes.
constexpr std::string_view kDictIdColumnsQuery =
    "select \"from\" from pragma_foreign_key_list(?) where \"table\" = '_zstd_dicts'";

// Goes from the table to its indexes to their columns. The index list includes the indexes SQLite
// creates by itself, so a column declared `text primary key` turns up here without any `create
// index`.
constexpr std::string_view kIndexedColumnsQuery =
    "\n"
    "            select distinct ii.name as column_name, il.name as index_name\n"
    "            from sqlite_master as m,\n"
    "            pragma_index_list(m.name) as il,\n"
    "            pragma_index_info(il.name) as ii\n"
    "            where m.type='table' AND m.name=?";

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Binds `table` to the statement's only parameter and steps to the first
// row; with the prepare, this is what starting the query means for the error
// context. True when there is a row.
Result<bool> start_with_table(Statement& stmt, std::string_view table) {
  ROWPACK_CHECK(stmt.bind_text(1, table));
  return stmt.step();
}

}  // namespace

bool table_exists(sqlite3* db, std::string_view table) {
  // The lambda gives the early returns of ROWPACK_TRY a Result to return into, as the function
  // itself can only return bool.
  auto count = [&]() -> Result<uint32_t> {
    ROWPACK_TRY(Statement stmt, Statement::prepare(db, kTableExistsQuery));
    ROWPACK_TRY(bool row, start_with_table(stmt, table));
    if (!row) return Error("Query returned no rows");
    return stmt.column_uint32(0);
  }();
  // A failed query and a count of 0 look the same to the caller: both are false.
  return count.ok() && *count != 0;
}

// Returns the columns in table order. column_to_enable and already_compressed both feed
// to_compress, so the result describes the table as it will be once the new column is enabled too.
Result<std::vector<ColumnInfo>> get_column_infos(sqlite3* db, std::string_view table,
                                                 std::string_view column_to_enable,
                                                 const std::vector<std::string>& already_compressed,
                                                 const std::vector<std::string>& dict_id_columns) {
  constexpr const char* kContext = "Could not query table_info";
  ROWPACK_TRY_CTX(
      Statement stmt,
      Statement::prepare(db, fmt::format("pragma table_info({})", quote_identifier(table))),
      kContext);
  // SQLite gives no rows for an unknown table, so that case ends as an empty list and not as an
  // error.
  ROWPACK_TRY_CTX(bool row, stmt.step(), kContext);
  std::vector<ColumnInfo> columns;
  while (row) {
    ColumnInfo info;
    ROWPACK_TRY(int name_col, stmt.column_index("name"));
    ROWPACK_TRY(std::string_view name, stmt.column_text(name_col));
    // Copied, because SQLite keeps a row's text only until the next step.
    info.name = std::string(name);
    info.to_compress = info.name == column_to_enable || contains(already_compressed, info.name);
    info.is_dict_id = contains(dict_id_columns, info.name);
    ROWPACK_TRY(int pk_col, stmt.column_index("pk"));
    ROWPACK_TRY(int64_t pk, stmt.column_int64(pk_col));
    // table_info gives the 1-based position within the primary key, 0 for other columns: in
    // `primary key (a, b)`, b has 2 and still counts.
    info.is_primary_key = pk != 0;
    ROWPACK_TRY(int type_col, stmt.column_index("type"));
    ROWPACK_TRY(std::string_view coltype, stmt.column_text(type_col));
    info.coltype = std::string(coltype);
    columns.push_back(std::move(info));
    ROWPACK_TRY(row, stmt.step());
  }
  return columns;
}

Result<std::vector<std::string>> get_dict_id_columns(sqlite3* db, std::string_view table) {
  constexpr const char* kContext = "Could not get dicts ids info";
  ROWPACK_DEBUG(log::kTransparent, "dict_id_columns query {:?}", kDictIdColumnsQuery);
  ROWPACK_TRY_CTX(Statement stmt, Statement::prepare(db, kDictIdColumnsQuery), kContext);
  ROWPACK_TRY_CTX(bool row, start_with_table(stmt, table), kContext);
  std::vector<std::string> names;
  while (row) {
    ROWPACK_TRY(std::string_view from, stmt.column_text(0));
    names.emplace_back(from);
    ROWPACK_TRY(row, stmt.step());
  }
  return names;
}

// Fails when a column marked to_compress is part of an index of the table. Columns not marked may
// be indexed freely.
Status check_index_usage(sqlite3* db, std::string_view table,
                         const std::vector<ColumnInfo>& columns) {
  constexpr const char* kContext = "could not get indices info";
  ROWPACK_TRY_CTX(Statement stmt, Statement::prepare(db, kIndexedColumnsQuery), kContext);
  ROWPACK_TRY_CTX(bool row, start_with_table(stmt, table), kContext);
  std::map<std::string, std::string, std::less<>> index_of;
  while (row) {
    ROWPACK_TRY(int column_col, stmt.column_index("column_name"));
    ROWPACK_TRY(std::string_view column, stmt.column_text(column_col));
    ROWPACK_TRY(int index_col, stmt.column_index("index_name"));
    ROWPACK_TRY(std::string_view index, stmt.column_text(index_col));
    // A column in several indexes: the row read last names it.
    index_of.insert_or_assign(std::string(column), std::string(index));
    ROWPACK_TRY(row, stmt.step());
  }
  // Collects every offending column before failing, in the order of `columns`, so one message
  // names them all, for example "body (idx_body), note (idx_note)".
  std::vector<std::string> used;
  for (const ColumnInfo& c : columns) {
    if (!c.to_compress) continue;
    auto it = index_of.find(c.name);
    if (it != index_of.end()) used.push_back(fmt::format("{} ({})", c.name, it->second));
  }
  if (used.empty()) return ok_status();
  return Error(fmt::format(
      "Can't compress column(s): {} - used as part of index (this could probably be supported, "
      "but currently isn't)",
      join(used, ", ")));
}

Status check_pragmas(sqlite3* db) {
  ROWPACK_TRY_CTX(std::string journal_mode, query_text(db, "pragma journal_mode;"),
                  "querying journal mode");
  if (journal_mode != "wal") {
    ROWPACK_WARN(log::kTransparent, "Warning: It is recommended to set `pragma journal_mode=WAL;`");
  }
  ROWPACK_TRY_CTX(int32_t auto_vacuum, query_int32(db, "pragma auto_vacuum;"),
                  "querying vacuum mode");
  // 1 is full; both 0 (none) and 2 (incremental) lead to the warning.
  if (auto_vacuum != 1) {
    ROWPACK_WARN(log::kTransparent, "Warning: It is recommended to set `pragma auto_vacuum=full;`");
  }
  ROWPACK_TRY_CTX(int32_t busy_timeout, query_int32(db, "pragma busy_timeout;"),
                  "querying busy timeout");
  if (busy_timeout == 0) {
    ROWPACK_WARN(log::kTransparent,
                 "Warning: It is recommended to set `pragma busy_timeout=2000;` or higher");
  }
  return ok_status();
}

Status run_statement(sqlite3* db, std::string_view sql) {
  // Logged before the run, so the text of a failing statement is in the log as well.
  ROWPACK_DEBUG(log::kTransparent, "[run] {}", sql);
  return execute(db, sql);
}

}  // namespace rowpack

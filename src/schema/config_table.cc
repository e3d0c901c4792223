/*
 * Keeps the table _zstd_configs: creates it on the first store, appends rows, and reads them back
 * in two ways. Both readers run the same query, whose result columns are id, raw config, table
 * name and column name. One reader takes just the names, while the other also parses the raw text
 * and sorts the rows into readable and unreadable ones.
 */
#include "schema/config_table.h"

#include "schema/introspection.h"
#include "sqlite/statement.h"
#include "sqlite/value.h"

namespace rowpack {

// With autoincrement SQLite does not give a deleted row's id to a later one, so an id keeps
// meaning the same configuration.
const std::string_view kCreateConfigTable =
    "\n"
    "            create table if not exists _zstd_configs (\n"
    "                id integer primary key autoincrement,\n"
    "                config json not null\n"
    "            );";

// Neither parses the JSON nor looks for an earlier row of the same column: storing twice leaves
// two rows.
Status store_config(sqlite3* db, std::string_view json) {
  ROWPACK_RETURN_IF_ERROR_CTX(execute(db, kCreateConfigTable), "Could not create _zstd_configs");
  auto insert = [&]() -> Status {
    ROWPACK_ASSIGN_OR_RETURN(
        Statement stmt, Statement::prepare(db, "insert into _zstd_configs (config) values (?)"));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, json));
    ROWPACK_ASSIGN_OR_RETURN(int64_t changes, stmt.execute());
    (void)changes;
    return ok_status();
  };
  ROWPACK_RETURN_IF_ERROR_CTX(insert(), "Could not insert config");
  return ok_status();
}

namespace {

// Every row: id, config, and the table and column its JSON names.
constexpr std::string_view kConfigRowsQuery =
    "select id, config, case when typeof(config) = 'text' and json_valid(config) then case "
    "json_type(config) when 'object' then json_extract(config, '$.table') when 'array' then "
    "json_extract(config, '$[0]') end end, case when typeof(config) = 'text' and "
    "json_valid(config) then case json_type(config) when 'object' then json_extract(config, "
    "'$.column') when 'array' then json_extract(config, '$[1]') end end from _zstd_configs";

// A JSON number, null or missing key gives nullopt: {"table": 5} names no table.
std::optional<std::string> optional_text(const Statement& stmt, int index) {
  if (stmt.column_type(index) != SQLITE_TEXT) return std::nullopt;
  return std::string(as_chars(stmt.column_bytes(index)));
}

}  // namespace

// An object {"table":"t","column":"c"} and an array ["t","c"] both give t and c; text that is not
// valid JSON gives a row with its id alone, not an error.
Result<std::vector<ConfigNames>> config_names(sqlite3* db) {
  std::vector<ConfigNames> names;
  if (!table_exists(db, "_zstd_configs")) return names;
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, kConfigRowsQuery));
  for (;;) {
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ROWPACK_ASSIGN_OR_RETURN(const int64_t id, stmt.column_int64(0));
    names.push_back(ConfigNames{id, optional_text(stmt, 2), optional_text(stmt, 3)});
  }
  return names;
}

Result<StoredConfigs> load_configs(sqlite3* db) {
  StoredConfigs stored;
  if (!table_exists(db, "_zstd_configs")) return stored;
  // The table and column by SQLite's JSON reader, which takes any JSON:
  // a row that names them can still be told apart when it does not read as
  // a configuration.
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, kConfigRowsQuery));
  ROWPACK_ASSIGN_OR_RETURN_CTX(bool row, stmt.step(), "Couldn't fetch configs");
  while (row) {
    ROWPACK_ASSIGN_OR_RETURN(const int64_t id, stmt.column_int64(0));
    // The lambda catches the early returns of the macros, so a row that fails to parse is recorded
    // and the loop goes on; a failing step still ends the whole load.
    auto config = [&]() -> Result<TransparentCompressConfig> {
      ROWPACK_ASSIGN_OR_RETURN(std::string_view text, stmt.column_text(1));
      ROWPACK_ASSIGN_OR_RETURN_CTX(TransparentCompressConfig parsed, parse_config(text),
                                   "parsing config");
      return parsed;
    }();
    if (config.ok()) {
      stored.configs.push_back(std::move(*config));
    } else {
      stored.unreadable.push_back(UnreadableConfig{id, std::move(config).error(),
                                                   optional_text(stmt, 2), optional_text(stmt, 3)});
    }
    ROWPACK_ASSIGN_OR_RETURN(row, stmt.step());
  }
  return stored;
}

}  // namespace rowpack

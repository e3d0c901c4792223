/*
 * Saves column configurations as JSON rows in _zstd_configs and parses them back into records.
 */
#include "transparent/config_table.h"

#include "sqlite/statement.h"
#include "transparent/introspection.h"

namespace rowpack {

// "if not exists" lets store_config run this on every call; autoincrement keeps ids of deleted
// rows from being reused.
const std::string_view kCreateConfigTable =
    "\n"
    "            create table if not exists _zstd_configs (\n"
    "                id integer primary key autoincrement,\n"
    "                config json not null\n"
    "            );";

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
  // The lambda gathers prepare, bind and execute failures so that they all get this one context.
  ROWPACK_RETURN_IF_ERROR_CTX(insert(), "Could not insert config");
  return ok_status();
}

Result<std::vector<TransparentCompressConfig>> load_configs(sqlite3* db) {
  std::vector<TransparentCompressConfig> configs;
  // Checked first because preparing the select would fail without the table; reading never creates
  // it.
  if (!table_exists(db, "_zstd_configs")) return configs;
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt,
                           Statement::prepare(db, "select config from _zstd_configs"));
  ROWPACK_ASSIGN_OR_RETURN_CTX(bool row, stmt.step(), "Couldn't fetch configs");
  while (row) {
    ROWPACK_ASSIGN_OR_RETURN(int column, stmt.column_index("config"));
    ROWPACK_ASSIGN_OR_RETURN(std::string_view text, stmt.column_text(column));
    // One text that does not parse fails the whole load, and the configurations already read are
    // dropped.
    ROWPACK_ASSIGN_OR_RETURN_CTX(TransparentCompressConfig config, parse_config(text),
                                 "parsing config");
    configs.push_back(std::move(config));
    // Advances only after parsing, since SQLite's column text is valid only until the next step.
    ROWPACK_ASSIGN_OR_RETURN(row, stmt.step());
  }
  return configs;
}

}  // namespace rowpack

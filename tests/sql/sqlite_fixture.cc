/*
 * Turns templates and names into SQL and JSON text, and runs the enabling and maintenance calls
 * with gtest checks on their results, so that a failure is recorded in the calling test.
 */
#include "sqlite_fixture.h"

#include <vector>

namespace rowpack_test {

std::string on(std::string sql, const std::string& table) {
  for (size_t at = sql.find("{t}"); at != std::string::npos; at = sql.find("{t}", at)) {
    sql.replace(at, 3, table);
    // Searching goes on behind the inserted name, so a name that itself holds {t} is not replaced
    // again without end.
    at += table.size();
  }
  return sql;
}

std::string config(const std::string& table, const std::string& column, const std::string& chooser,
                   const std::string& extra) {
  return "{\"table\": " + json_string(table) + ", \"column\": " + json_string(column) +
         ", \"compression_level\": 3, \"dict_chooser\": " + json_string(chooser) +
         (extra.empty() ? "" : ", " + extra) + "}";
}

void enable_ok(Db& db, const std::string& json) {
  std::vector<Row> rows;
  SqlError e = db.try_run("select zstd_enable_transparent(?)", {json}, &rows);
  // A fatal failure leaves this function alone; a caller that must stop has to ask
  // HasFatalFailure.
  ASSERT_EQ(e.code, SQLITE_OK) << e.message << "\nconfig: " << json;
  EXPECT_EQ(rows, (std::vector<Row>{{text_value("Done!")}})) << "config: " << json;
}

void maintain_ok(Db& db) {
  EXPECT_EQ(db.value("select zstd_incremental_maintenance(null, 1)"), int_value(0));
}

}  // namespace rowpack_test

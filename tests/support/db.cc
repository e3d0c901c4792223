/*
 * Turns the error values of HostConnection into gtest failures. The readers build on each other:
 * text and integer call value, which calls rows, which calls try_run, so one failed query can be
 * reported both as an error and as a wrong type. The failures are non-fatal, and callers carry on
 * with whatever came back.
 */
#include "support/db.h"

namespace rowpack_test {

Db::Db(const std::string& path, bool load) : Db(path, Options{.load_extension = load}) {}

Db::Db(const std::string& path, const Options& options) : HostConnection(path, options) {
  if (!ok()) ADD_FAILURE() << open_error();
}

void Db::exec(const std::string& sql) {
  std::string failure = try_exec(sql);
  if (!failure.empty()) ADD_FAILURE() << "exec failed: " << failure << "\nSQL: " << sql;
}

std::vector<Row> Db::rows(const std::string& sql, const std::vector<Param>& params) {
  std::vector<Row> out;
  SqlError e = try_run(sql, params, &out);
  if (e.code != SQLITE_OK) ADD_FAILURE() << "query failed: " << e.message << "\nSQL: " << sql;
  return out;
}

SqlValue Db::value(const std::string& sql, const std::vector<Param>& params) {
  auto r = rows(sql, params);
  // The default SqlValue has type SQLITE_NULL, so text and integer fail their type check when
  // there is no row.
  if (r.empty() || r[0].empty()) return SqlValue{};
  return r[0][0];
}

std::string Db::text(const std::string& sql, const std::vector<Param>& params) {
  SqlValue v = value(sql, params);
  EXPECT_EQ(v.type, SQLITE_TEXT) << "SQL: " << sql << " gave " << v;
  return v.bytes;
}

int64_t Db::integer(const std::string& sql, const std::vector<Param>& params) {
  SqlValue v = value(sql, params);
  EXPECT_EQ(v.type, SQLITE_INTEGER) << "SQL: " << sql << " gave " << v;
  return v.integer;
}

SqlError Db::error(const std::string& sql, const std::vector<Param>& params) {
  SqlError e = try_run(sql, params);
  if (e.code == SQLITE_OK) ADD_FAILURE() << "expected an error from: " << sql;
  return e;
}

}  // namespace rowpack_test

// A real connection of the host SQLite with the extension loaded through
// ordinary extension loading, plus small helpers to run SQL and read results.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "../stderr_capture.h"

namespace rowpack_test {

struct BlobParam {
  std::string bytes;
};
using Param = std::variant<std::nullptr_t, int64_t, double, std::string, BlobParam>;

// One SQL value as read back from a result column.
struct SqlValue {
  int type = SQLITE_NULL;
  int64_t integer = 0;
  double real = 0;
  std::string bytes;  // text or blob content

  bool is_null() const { return type == SQLITE_NULL; }
  bool operator==(const SqlValue&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SqlValue& v);

SqlValue text_value(std::string s);
SqlValue blob_value(std::string s);
SqlValue int_value(int64_t v);

using Row = std::vector<SqlValue>;

struct SqlError {
  int code = SQLITE_OK;  // extended result code
  std::string message;
};

class Db {
 public:
  // Opens `path` (default: a private in-memory database) and loads the
  // extension unless `load` is false.
  explicit Db(const std::string& path = ":memory:", bool load = true);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* get() const { return db_; }

  // Loads the extension again; returns the load error text, empty on success.
  std::string load();

  // Runs a batch; a failure fails the current test.
  void exec(const std::string& sql);
  // All rows of one statement; a failure fails the current test.
  std::vector<Row> rows(const std::string& sql, const std::vector<Param>& params = {});
  // The first column of the first row (NULL when there is no row).
  SqlValue value(const std::string& sql, const std::vector<Param>& params = {});
  std::string text(const std::string& sql, const std::vector<Param>& params = {});
  int64_t integer(const std::string& sql, const std::vector<Param>& params = {});
  // Runs a statement that must fail; returns its code and message.
  SqlError error(const std::string& sql, const std::vector<Param>& params = {});
  // Runs a statement; returns the error, code SQLITE_OK when it succeeded.
  SqlError try_run(const std::string& sql, const std::vector<Param>& params = {},
                   std::vector<Row>* out = nullptr);

 private:
  sqlite3* db_ = nullptr;
};

// Count of non-overlapping occurrences of `needle` in `haystack`.
size_t count_of(const std::string& haystack, const std::string& needle);

// Hex rendering for readable blob assertions.
std::string hex(const std::string& bytes);

}  // namespace rowpack_test

// A connection of the host SQLite, as every suite opens one: with the built
// extension loaded through ordinary extension loading, or bare. Nothing here
// touches gtest, so threads and forked children use it as it is; Db
// (support/db.h) puts gtest's failure reporting on top.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace rowpack_test {

struct BlobParam {
  std::string bytes;
};
// A statement parameter; text is bound as text, BlobParam as a blob.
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

// Binds `param` as parameter `index` (1-based) of `stmt`.
void bind_param(sqlite3_stmt* stmt, int index, const Param& param);
// Reads column `i` of the current row of `stmt`.
SqlValue read_value(sqlite3_stmt* stmt, int i);

class HostConnection {
 public:
  struct Options {
    bool load_extension = true;
    // Zero keeps SQLite's default: no busy handler.
    int busy_timeout_ms = 0;
    // Runs as an automatic extension while the connection opens, the way
    // SQLite hands its routine table to a loaded extension.
    int (*while_opening)(sqlite3*, char**, const sqlite3_api_routines*) = nullptr;
  };

  // Opens (creating) `path`, by default a private in-memory database;
  // open_error() says what went wrong, if anything.
  explicit HostConnection(const std::string& path = ":memory:") : HostConnection(path, Options{}) {}
  HostConnection(const std::string& path, const Options& options);
  ~HostConnection();
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  sqlite3* get() const { return db_; }
  // The failure of opening or of loading the extension; empty when both worked.
  const std::string& open_error() const { return open_error_; }
  bool ok() const { return open_error_.empty(); }

  // Loads the extension (again); returns the load error, empty on success.
  std::string load();
  // Runs a batch; returns the error message, empty on success.
  std::string try_exec(const std::string& sql);
  // Runs one statement with `params` bound, collecting its rows into `out`
  // when given; returns the error, code SQLITE_OK when it succeeded.
  SqlError try_run(const std::string& sql, const std::vector<Param>& params = {},
                   std::vector<Row>* out = nullptr);

 private:
  sqlite3* db_ = nullptr;
  std::string open_error_;
};

}  // namespace rowpack_test

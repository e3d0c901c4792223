// The SQLite access layer: a non-owning view of the calling connection and an
// owning prepared statement. Every failure comes back as an Error whose text
// is one of the access-layer error kinds (SQLite error, statement text error,
// column-type error, no-rows error, ...).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/utf8.h"
#include "sqlite/api.h"

namespace rowpack {

// "Invalid function parameter type Text at index 1" and friends use these.
std::string_view type_name(int sqlite_type);

// SQLite's message for `db` caused by "Error code {code}: {description}";
// the error carries `code` as its SQLite result code.
Error sqlite_error(sqlite3* db, int code);
// Same for a result code reported without a connection message.
Error sqlite_code_error(int code);

struct StatementDeleter {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

class Statement {
 public:
  // Prepares exactly one statement; trailing text other than white space or
  // comments is refused with "Multiple statements provided".
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);

  Status bind_int64(int index, int64_t value);
  Status bind_double(int index, double value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::span<const std::byte> value);
  Status bind_null(int index);
  // One-based index of a named parameter such as ":lvl", or
  // "Invalid parameter name: {name}".
  Result<int> parameter_index(std::string_view name) const;

  // Advances to the next row: true for a row, false when done.
  Result<bool> step();
  // Runs to completion and returns sqlite3_changes() of the connection.
  Result<int64_t> execute();
  // Ready to run again with new bindings (the old ones stay).
  void reset() { sqlite3_reset(stmt_.get()); }

  int column_type(int index) const { return sqlite3_column_type(stmt_.get(), index); }
  Result<int> column_index(std::string_view name) const;
  // Typed column access: "Invalid column type {type} at index: {i}, name: {n}"
  // when the stored type differs; integers out of the requested width give
  // "Integer {value} out of range at index {i}".
  Result<int64_t> column_int64(int index) const;
  Result<int32_t> column_int32(int index) const;
  Result<uint32_t> column_uint32(int index) const;
  Result<double> column_double(int index) const;  // a REAL
  // Text that must be valid UTF-8 (else the conversion error).
  Result<std::string_view> column_text(int index) const;
  // Text or NULL.
  Result<std::optional<std::string_view>> column_optional_text(int index) const;
  Result<std::span<const std::byte>> column_blob(int index) const;
  // The bytes of a text or blob value as stored, unchecked; empty for other
  // types.
  std::span<const std::byte> column_bytes(int index) const;
  // Whether the text in column `index` reads as UTF-8 without a change: in
  // a UTF-16 database, text holding an unpaired surrogate (a string cut
  // inside an emoji) does not, since SQLite's conversion takes the next
  // unit into the surrogate. True for anything but text.
  bool column_text_converts_exactly(int index) const;

  sqlite3_stmt* get() const { return stmt_.get(); }
  sqlite3* db() const { return db_; }
  std::string_view sql() const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Status check_bind(int rc);
  Error column_type_error(int index) const;

  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, StatementDeleter> stmt_;
};

// Runs one statement without parameters to completion.
Status execute(sqlite3* db, std::string_view sql);
// The same, with `text` bound to its one parameter.
Status execute(sqlite3* db, std::string_view sql, std::string_view text);
// Runs a batch of statements in order; the first failure ends it.
Status execute_batch(sqlite3* db, std::string_view sql);
// Runs a fixed statement where a failure can only be reported, not handled
// (undoing, putting a setting back, often on an error path already):
// allocates nothing of its own and never throws, so it is safe in
// destructors and when memory has run out. Returns SQLite's result code.
int execute_unchecked(sqlite3* db, const char* sql) noexcept;

// Runs `body` in the savepoint `name` (a transaction of its own in
// autocommit mode, part of the caller's otherwise): kept when it succeeds,
// undone when it fails, and the failure returned as it was. Statements
// that `body` prepares must be finished before it returns.
Status within_savepoint(sqlite3* db, std::string_view name, const std::function<Status()>& body);

// Single-row query helpers ("Query returned no rows" when empty).
Result<std::string> query_text(sqlite3* db, std::string_view sql);
Result<int32_t> query_int32(sqlite3* db, std::string_view sql);

}  // namespace rowpack

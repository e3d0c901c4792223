/*
 * Wraps SQLite's prepare, bind, step and column calls so that their failures come back as Error
 * values carrying a message, a cause line and, where SQLite gave one, its result code. A Statement
 * is prepared, bound, stepped and then read column by column; the typed readers check the stored
 * type first, so SQLite's silent conversions don't happen. The free functions at the end build on
 * it to run single statements and one-row queries, while the batch runner and the unchecked
 * variant call SQLite directly. Text and blob views point into SQLite's memory and last only until
 * the statement is stepped, reset or finalized.
 */
#include "sqlite/statement.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace rowpack {

std::string_view type_name(int sqlite_type) {
  switch (sqlite_type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

namespace {
std::string code_line(int code) {
  const char* description = sqlite3_errstr(code);
  return fmt::format("Error code {}: {}", code, description ? description : "unknown error");
}
}  // namespace

// SQLite keeps one message per connection, that of its latest call, so this must run before
// another call on `db` replaces it. Without a connection the code line serves as both message and
// cause.
Error sqlite_error(sqlite3* db, int code) {
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  std::string line = code_line(code);
  if (message == nullptr) return Error(line).caused_by(line).with_sqlite_code(code);
  return Error(message).caused_by(std::move(line)).with_sqlite_code(code);
}

Error sqlite_code_error(int code) {
  std::string line = code_line(code);
  return Error(line).caused_by(line).with_sqlite_code(code);
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  // SQLite takes the length as an int; a larger size would turn negative, which SQLite reads as
  // "up to the first NUL".
  if (sql.size() >= static_cast<size_t>(std::numeric_limits<int>::max())) {
    return sqlite_code_error(SQLITE_TOOBIG);
  }
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    int offset = sqlite3_error_offset(db);
    // The mask reduces an extended code to its primary one: 257 & 0xff is 1, SQLITE_ERROR. The
    // offset is -1 when the error belongs to no particular token. Preparing "select x" without
    // such a column gives "no such column: x in select x at offset 7".
    if ((rc & 0xff) == SQLITE_ERROR && offset >= 0) {
      const int code = sqlite3_extended_errcode(db);
      return Error(fmt::format("{} in {} at offset {}", sqlite3_errmsg(db), sql, offset))
          .caused_by(code_line(code))
          .with_sqlite_code(code);
    }
    return sqlite_error(db, sqlite3_extended_errcode(db));
  }
  // Owns the handle from here, so the refusal below finalizes it too. The handle is null when the
  // SQL holds only white space or comments.
  Statement stmt(db, raw);
  const char* end = sql.data() + sql.size();
  // For "select 1; select 2" the tail is " select 2", which prepares to a statement and is
  // refused. For "select 1;" the tail is already the end. A tail that fails to compile is refused
  // with the same message.
  if (tail != nullptr && tail < end) {
    // Anything that prepares to a statement after the first is a second one;
    // white space and comments prepare to nothing.
    sqlite3_stmt* next = nullptr;
    int rc2 = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next, nullptr);
    sqlite3_finalize(next);
    if (rc2 != SQLITE_OK || next != nullptr) return Error("Multiple statements provided");
  }
  return stmt;
}

std::string_view Statement::sql() const {
  const char* s = sqlite3_sql(stmt_.get());
  return s ? std::string_view(s) : std::string_view();
}

Status Statement::check_bind(int rc) {
  if (rc == SQLITE_OK) return ok_status();
  return sqlite_error(db_, rc);
}

Status Statement::bind_int64(int index, int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}
Status Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_.get(), index, value));
}
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go away
// before the statement runs.
Status Statement::bind_text(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_.get(), index, value.data(), value.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::bind_blob(int index, std::span<const std::byte> value) {
  return check_bind(
      sqlite3_bind_blob64(stmt_.get(), index, value.data(), value.size(), SQLITE_TRANSIENT));
}
Status Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_.get(), index)); }

// The name includes its prefix character. SQLite numbers parameters from one, which leaves 0 to
// mean "not found".
Result<int> Statement::parameter_index(std::string_view name) const {
  std::string z(name);
  int index = sqlite3_bind_parameter_index(stmt_.get(), z.c_str());
  if (index == 0) return Error(fmt::format("Invalid parameter name: {}", name));
  return index;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_, sqlite3_extended_errcode(db_));
}

// Rows are stepped over and dropped. The count belongs to the connection: a statement that is no
// INSERT, UPDATE or DELETE leaves the figure of an earlier one in place.
Result<int64_t> Statement::execute() {
  for (;;) {
    ROWPACK_ASSIGN_OR_RETURN(bool row, step());
    if (!row) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

// Zero-based, unlike parameter indexes. ASCII case is ignored, and the first of several columns
// with the same name wins.
Result<int> Statement::column_index(std::string_view name) const {
  int n = sqlite3_column_count(stmt_.get());
  for (int i = 0; i < n; ++i) {
    const char* col = sqlite3_column_name(stmt_.get(), i);
    if (col != nullptr && sqlite3_stricmp(col, std::string(name).c_str()) == 0) return i;
  }
  return Error(fmt::format("Invalid column name: {}", name));
}

Error Statement::column_type_error(int index) const {
  const char* name = sqlite3_column_name(stmt_.get(), index);
  return Error(fmt::format("Invalid column type {} at index: {}, name: {}",
                           type_name(column_type(index)), index, name ? name : ""));
}

Result<int64_t> Statement::column_int64(int index) const {
  // The type is checked before the read, because SQLite would otherwise convert: the text "12"
  // would read as 12 and NULL as 0.
  if (column_type(index) != SQLITE_INTEGER) return column_type_error(index);
  return static_cast<int64_t>(sqlite3_column_int64(stmt_.get(), index));
}

// A stored integer is an error here too, not widened to a double.
Result<double> Statement::column_double(int index) const {
  if (column_type(index) != SQLITE_FLOAT) return column_type_error(index);
  return sqlite3_column_double(stmt_.get(), index);
}

Result<int32_t> Statement::column_int32(int index) const {
  ROWPACK_ASSIGN_OR_RETURN(int64_t v, column_int64(index));
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return Error(fmt::format("Integer {} out of range at index {}", v, index));
  }
  return static_cast<int32_t>(v);
}

Result<uint32_t> Statement::column_uint32(int index) const {
  ROWPACK_ASSIGN_OR_RETURN(int64_t v, column_int64(index));
  // 4294967295 is accepted; 4294967296 and -1 are errors, where the bare cast would wrap them to 0
  // and 4294967295.
  if (v < 0 || v > std::numeric_limits<uint32_t>::max()) {
    return Error(fmt::format("Integer {} out of range at index {}", v, index));
  }
  return static_cast<uint32_t>(v);
}

Result<std::string_view> Statement::column_text(int index) const {
  if (column_type(index) != SQLITE_TEXT) return column_type_error(index);
  // The pointer is fetched before the length: fetching it may convert UTF-16 to UTF-8, and the
  // length must be that of the converted text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
  std::string_view text(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), index)));
  if (auto bad = utf8_error(text)) {
    return Error(fmt::format("Conversion error from type Text at index: {}, {}", index, *bad))
        .caused_by(*bad);
  }
  return text;
}

// NULL gives an empty optional, which keeps it apart from empty text; any other type is still a
// column-type error.
Result<std::optional<std::string_view>> Statement::column_optional_text(int index) const {
  if (column_type(index) == SQLITE_NULL) return std::optional<std::string_view>();
  ROWPACK_ASSIGN_OR_RETURN(std::string_view text, column_text(index));
  return std::optional<std::string_view>(text);
}

Result<std::span<const std::byte>> Statement::column_blob(int index) const {
  if (column_type(index) != SQLITE_BLOB) return column_type_error(index);
  // A zero-length blob comes back as a null pointer with length 0, which makes an empty span.
  const void* p = sqlite3_column_blob(stmt_.get(), index);
  auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), index));
  return std::span<const std::byte>(static_cast<const std::byte*>(p), n);
}

std::span<const std::byte> Statement::column_bytes(int index) const {
  const int type = column_type(index);
  if (type != SQLITE_TEXT && type != SQLITE_BLOB) return {};
  const void* p = type == SQLITE_BLOB ? sqlite3_column_blob(stmt_.get(), index)
                                      : sqlite3_column_text(stmt_.get(), index);
  if (p == nullptr) return {};
  auto n = static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), index));
  return std::span<const std::byte>(static_cast<const std::byte*>(p), n);
}

bool Statement::column_text_converts_exactly(int index) const {
  if (column_type(index) != SQLITE_TEXT) return true;
  if (sqlite3_value_encoding(sqlite3_column_value(stmt_.get(), index)) == SQLITE_UTF8) return true;
  // In the machine's byte order, which SQLite hands out unchanged or merely
  // swapped; either way the units are the stored ones.
  // The text may sit at an odd address inside a page: read unit by unit.
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_text16(stmt_.get(), index));
  if (bytes == nullptr) return true;
  const auto count = static_cast<size_t>(sqlite3_column_bytes16(stmt_.get(), index)) / 2;
  const auto unit = [bytes](size_t i) {
    char16_t u = 0;
    std::memcpy(&u, bytes + 2 * i, sizeof u);
    return u;
  };
  for (size_t i = 0; i < count; ++i) {
    const char16_t u = unit(i);
    if (u < 0xD800 || u > 0xDFFF) continue;
    // A high surrogate must be followed by a low one. D83D DE00 passes; D83D 0041 fails, and so
    // does DE00 met on its own. The test for the last unit comes before unit(i + 1), which would
    // otherwise read past the end.
    if (u > 0xDBFF || i + 1 == count || unit(i + 1) < 0xDC00 || unit(i + 1) > 0xDFFF) return false;
    // Skips the low half of the pair, which the next round would take for an unpaired surrogate.
    ++i;
  }
  return true;
}

Status execute(sqlite3* db, std::string_view sql) {
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, sql));
  // SQL of only comments or white space has no statement to step, and counts as success.
  if (stmt.get() == nullptr) return ok_status();
  ROWPACK_ASSIGN_OR_RETURN(int64_t changes, stmt.execute());
  (void)changes;
  return ok_status();
}

Status execute(sqlite3* db, std::string_view sql, std::string_view text) {
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, sql));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, text));
  ROWPACK_ASSIGN_OR_RETURN(int64_t changes, stmt.execute());
  (void)changes;
  return ok_status();
}

// The null error pointer means that SQLite has no message to hand back for freeing. Several
// statements separated by semicolons may be given, as the undo text in within_savepoint is.
int execute_unchecked(sqlite3* db, const char* sql) noexcept {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Each statement is compiled only after the one before it has run, so a later one may use a table
// that an earlier one created. Nothing is undone on failure: statements that ran before it keep
// their effect unless the caller has a transaction around the batch.
Status execute_batch(sqlite3* db, std::string_view sql) {
  const char* p = sql.data();
  const char* end = p + sql.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, p, static_cast<int>(end - p), &raw, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(raw);
      return sqlite_error(db, sqlite3_extended_errcode(db));
    }
    std::unique_ptr<sqlite3_stmt, StatementDeleter> stmt(raw);
    // Null for a stretch of white space or comments, which is passed over.
    if (stmt) {
      while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return sqlite_error(db, sqlite3_extended_errcode(db));
    }
    // Stops when SQLite has consumed nothing, which would otherwise loop forever.
    if (tail == nullptr || tail == p) break;
    p = tail;
  }
  return ok_status();
}

// Rolling back to a savepoint leaves it open, so the undo text also releases it: for the name sp
// it is "rollback to sp; release sp".
Status within_savepoint(sqlite3* db, std::string_view name, const std::function<Status()>& body) {
  // Written before anything can fail, so that undoing allocates nothing.
  const std::string undo = fmt::format("rollback to {0}; release {0}", name);
  ROWPACK_RETURN_IF_ERROR(execute(db, fmt::format("savepoint {}", name)));
  Status done = body();
  // In autocommit mode the release is the commit and can fail itself, for instance on a busy
  // database. Its error then replaces the body's success and the work is undone like that of a
  // failed body.
  if (done.ok()) {
    Status released = execute(db, fmt::format("release {}", name));
    if (released.ok()) return released;
    done = std::move(released);
  }
  // SQLite may have ended the whole transaction itself (out of memory, a
  // full disk): there is nothing left to undo then.
  if (sqlite3_get_autocommit(db) == 0) (void)execute_unchecked(db, undo.c_str());
  return done;
}

// Reads the first column of the first row and ignores further rows. The text is copied, since the
// view dies with the statement on return.
Result<std::string> query_text(sqlite3* db, std::string_view sql) {
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, sql));
  ROWPACK_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return Error("Query returned no rows");
  ROWPACK_ASSIGN_OR_RETURN(std::string_view text, stmt.column_text(0));
  return std::string(text);
}

// Also takes only the first row; NULL, another type or a value beyond 32 bits is an error.
Result<int32_t> query_int32(sqlite3* db, std::string_view sql) {
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, sql));
  ROWPACK_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return Error("Query returned no rows");
  return stmt.column_int32(0);
}

}  // namespace rowpack

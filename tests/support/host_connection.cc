/*
 * Opens a SQLite connection, loads the extension if asked, and runs SQL with failures handed back
 * as values. try_run prepares a statement, binds through bind_param, steps it and copies each
 * column out through read_value, so rows outlive the statement. A failed open or load is kept in
 * open_error_, so check ok() before relying on the connection.
 */
#include "support/host_connection.h"

#include <type_traits>

#include "support/text.h"

namespace rowpack_test {

std::ostream& operator<<(std::ostream& os, const SqlValue& v) {
  switch (v.type) {
    case SQLITE_NULL: return os << "NULL";
    case SQLITE_INTEGER: return os << "Integer(" << v.integer << ")";
    case SQLITE_FLOAT: return os << "Real(" << v.real << ")";
    case SQLITE_TEXT: return os << "Text(\"" << v.bytes << "\")";
    default: return os << "Blob(" << hex(v.bytes) << ")";
  }
}

// The unused fields stay zero or empty as in read_value, because SqlValue's operator== compares
// all of them.
SqlValue text_value(std::string s) { return SqlValue{SQLITE_TEXT, 0, 0, std::move(s)}; }
SqlValue blob_value(std::string s) { return SqlValue{SQLITE_BLOB, 0, 0, std::move(s)}; }
SqlValue int_value(int64_t v) { return SqlValue{SQLITE_INTEGER, v, 0, {}}; }

void bind_param(sqlite3_stmt* stmt, int index, const Param& param) {
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          sqlite3_bind_null(stmt, index);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          sqlite3_bind_int64(stmt, index, p);
        } else if constexpr (std::is_same_v<T, double>) {
          sqlite3_bind_double(stmt, index, p);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // SQLITE_TRANSIENT makes SQLite copy the bytes, so `param` need not outlive the call.
          // The explicit length keeps embedded NUL bytes.
          sqlite3_bind_text64(stmt, index, p.data(), p.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
          sqlite3_bind_blob64(stmt, index, p.bytes.data(), p.bytes.size(), SQLITE_TRANSIENT);
        }
      },
      param);
}

SqlValue read_value(sqlite3_stmt* stmt, int i) {
  SqlValue v;
  // The type is read first, since SQLite leaves it undefined once a column access has converted
  // the value.
  v.type = sqlite3_column_type(stmt, i);
  switch (v.type) {
    case SQLITE_INTEGER: v.integer = sqlite3_column_int64(stmt, i); break;
    case SQLITE_FLOAT: v.real = sqlite3_column_double(stmt, i); break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* p = v.type == SQLITE_BLOB
                          ? sqlite3_column_blob(stmt, i)
                          : static_cast<const void*>(sqlite3_column_text(stmt, i));
      // SQLite returns a null pointer for a zero-length blob, which assign must not be given, so
      // an empty literal takes its place.
      v.bytes.assign(static_cast<const char*>(p != nullptr ? p : ""),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      break;
    }
    default: break;
  }
  return v;
}

HostConnection::HostConnection(const std::string& path, const Options& options) {
  if (options.while_opening != nullptr) {
    // Automatic extensions are registered for the whole process, so this one is cancelled right
    // after the open, even a failed one; otherwise later connections would run it too.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(options.while_opening));
  }
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (options.while_opening != nullptr) {
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(options.while_opening));
  }
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the detailed message and is closed
    // by the destructor.
    open_error_ =
        "open " + path + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    return;
  }
  if (options.busy_timeout_ms > 0) sqlite3_busy_timeout(db_, options.busy_timeout_ms);
  // Extension loading is normally off by default. It is enabled even when `load_extension` is
  // false, so that load() can be called later.
  sqlite3_enable_load_extension(db_, 1);
  if (options.load_extension) {
    std::string failure = load();
    if (!failure.empty()) open_error_ = "loading the extension: " + failure;
  }
}

HostConnection::~HostConnection() { sqlite3_close_v2(db_); }

std::string HostConnection::load() {
  char* err = nullptr;
  int rc = sqlite3_load_extension(db_, ROWPACK_EXTENSION_PATH, nullptr, &err);
  std::string message = err != nullptr ? err : "";
  sqlite3_free(err);
  // An empty message means success to callers, so a failure without text must get one.
  if (rc != SQLITE_OK && message.empty()) message = "load failed with code " + std::to_string(rc);
  return message;
}

std::string HostConnection::try_exec(const std::string& sql) {
  char* err = nullptr;
  std::string message;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    message = err != nullptr ? err : "exec failed";
  }
  sqlite3_free(err);
  return message;
}

SqlError HostConnection::try_run(const std::string& sql, const std::vector<Param>& params,
                                 std::vector<Row>* out) {
  sqlite3_stmt* stmt = nullptr;
  // The tail pointer is null, so SQL after the first statement is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return {sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
  for (size_t i = 0; i < params.size(); ++i) bind_param(stmt, static_cast<int>(i + 1), params[i]);
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (out != nullptr) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) row.push_back(read_value(stmt, i));
      out->push_back(std::move(row));
    }
  }
  SqlError result{SQLITE_OK, {}};
  // The error is read before sqlite3_finalize, while the connection still describes the failed
  // step. Rows collected up to then stay in `out`.
  if (rc != SQLITE_DONE) result = {sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
  sqlite3_finalize(stmt);
  return result;
}

}  // namespace rowpack_test

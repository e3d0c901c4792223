// The command's connection: the user's database opened with the extension
// loaded, queries that throw a Failure, and write transactions.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messages.h"
#include "options.h"

namespace rowpack::cli {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

struct Failure {
  std::string message;
  bool busy = false;  // another connection held a lock for longer than the busy timeout
};

// ROWPACK_EXTENSION when set; otherwise beside the program (the build tree,
// and Windows installs, where DLLs live beside programs), then in the lib
// directory of the prefix the program is installed in.
std::string extension_path();

class Database {
 public:
  Database(const std::string& path, int busy_timeout_ms) {
    if (!fs::exists(path)) throw Failure{"no such database file: " + path};
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) throw Failure{"cannot open " + path + ": " + sqlite3_errmsg(raw)};
    sqlite3_busy_timeout(raw, busy_timeout_ms);
    // Only this connection may load extensions, and only through the C API.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    char* err = nullptr;
    std::string ext = extension_path();
    if (sqlite3_load_extension(raw, ext.c_str(), "sqlite3_rowpack_init", &err) != SQLITE_OK) {
      std::string msg = err ? informative_error(err) : "unknown error";
      sqlite3_free(err);
      throw Failure{"cannot load the rowpack extension from " + ext + ": " + msg};
    }
    // Probe: a file that is not a database fails here, not halfway through.
    query("select count(*) from sqlite_master");
  }

  sqlite3* get() const { return db_.get(); }

  using Row = std::vector<std::optional<std::string>>;

  std::vector<Row> query(const std::string& sql, const std::vector<std::string>& params = {}) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) fail();
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw);
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(raw, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(raw); ++c) {
        const unsigned char* t = sqlite3_column_text(raw, c);
        row.push_back(t ? std::optional<std::string>(reinterpret_cast<const char*>(t))
                        : std::nullopt);
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) fail();
    return rows;
  }

  std::string scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto rows = query(sql, params);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return "";
    return *rows[0][0];
  }

  void exec(const std::string& sql) { query(sql); }

  // "table", "view" or "" for no such object. Exact names, as the
  // extension looks them up.
  std::string object_type(const std::string& name) {
    return scalar("select type from sqlite_master where name = ?1 and type in ('table', 'view')",
                  {name});
  }

  int64_t total_changes() const { return sqlite3_total_changes64(db_.get()); }

 private:
  [[noreturn]] void fail() const {
    const std::string message = sqlite3_errmsg(db_.get());
    // The extension reports a lock held past the busy timeout with SQLite's
    // own code, as SQLite does, so the code alone tells.
    const bool busy = (sqlite3_extended_errcode(db_.get()) & 0xff) == SQLITE_BUSY;
    throw Failure{informative_error(message), busy};
  }

  std::unique_ptr<sqlite3, DbCloser> db_;
};

// A write transaction taken at its start: BEGIN IMMEDIATE waits (within the
// busy timeout) for the write lock, where a deferred transaction that reads
// first would fail when it upgrades to a write while another connection
// writes (SQLITE_BUSY_SNAPSHOT in WAL mode, deadlock avoidance in rollback
// mode). Rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(Database& db) : db_(db) { db_.exec("begin immediate"); }
  ~WriteTransaction() {
    if (open_) sqlite3_exec(db_.get(), "rollback", nullptr, nullptr, nullptr);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void commit() {
    db_.exec("commit");
    open_ = false;
  }

 private:
  Database& db_;
  bool open_ = true;
};

std::string busy_advice(const Options& o);

// An SQL integer as text; nothing or empty is 0. Anything else that is not
// wholly an integer's digits is a Failure.
int64_t to_int(const std::optional<std::string>& s);

uintmax_t file_size(const std::string& path);

}  // namespace rowpack::cli

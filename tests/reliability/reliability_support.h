// Shared material of the reliability tests: sizes from the environment,
// scratch directories, deterministic record-like values, and a connection
// wrapper that reports failures as text instead of through gtest, so that
// threads and forked children can use it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../scratch_dir.h"

namespace rowpack_test {

// The integer in environment variable `name`, or `fallback`.
long env_long(const char* name, long fallback);

// A JSON-like record of roughly `size` bytes whose words come from the
// vocabulary named by `flavour`, so that records of one flavour compress
// well with a dictionary trained on that flavour.
std::string record_text(std::mt19937_64& rng, size_t size, int flavour = 0);
// Bytes without structure.
std::string random_bytes(std::mt19937_64& rng, size_t size);

// Copies a database file; removes any journal, WAL or shared-memory file of
// `to` first, so the copy opens as a clean database.
void copy_database(const std::string& from, const std::string& to);

// A value as SQLite hands it over: type and bytes (integers as decimal).
struct Cell {
  int type = SQLITE_NULL;
  std::string bytes;
  bool operator==(const Cell&) const = default;
};
std::string describe(const Cell& c);

// A connection of the host SQLite, optionally with the extension loaded.
// Errors come back as text; nothing here touches gtest.
class Conn {
 public:
  // Opens (creating) `path`; `error()` says what went wrong, if anything.
  explicit Conn(const std::string& path, bool load_extension = true, int busy_ms = 10000);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* get() const { return db_; }
  const std::string& error() const { return error_; }
  bool ok() const { return error_.empty(); }

  // Loads the extension (again); returns the load error, empty on success.
  std::string load();
  // Runs a batch; returns the error message, empty on success.
  std::string exec(const std::string& sql);
  // First column of every row of one statement with text parameters bound
  // as text; the error message in `error` (cleared on success).
  std::vector<Cell> column(const std::string& sql, const std::vector<Cell>& params,
                           std::string& error);
  // The single value of a query, or nothing with `error` set.
  std::optional<Cell> one(const std::string& sql, const std::vector<Cell>& params,
                          std::string& error);
  // Every row, every column.
  std::vector<std::vector<Cell>> rows(const std::string& sql, std::string& error);

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// Binds a Cell as parameter `index` (1-based).
void bind_cell(sqlite3_stmt* stmt, int index, const Cell& c);
// Reads column `i` of the current row.
Cell read_cell(sqlite3_stmt* stmt, int i);

inline Cell text_cell(std::string s) { return {SQLITE_TEXT, std::move(s)}; }
inline Cell blob_cell(std::string s) { return {SQLITE_BLOB, std::move(s)}; }
inline Cell int_cell(int64_t v) { return {SQLITE_INTEGER, std::to_string(v)}; }
inline Cell null_cell() { return {}; }

}  // namespace rowpack_test

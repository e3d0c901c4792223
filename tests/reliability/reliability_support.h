// Shared material of the reliability tests: sizes from the environment,
// database copies, and a host connection that reads and binds values as
// Cells and reports failures as text instead of through gtest, so that
// threads and forked children can use it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../scratch_dir.h"
#include "support/host_connection.h"
#include "support/records.h"

namespace rowpack_test {

// The integer in environment variable `name`, or `fallback`.
long env_long(const char* name, long fallback);

// Copies a database file; removes any journal, WAL or shared-memory file of
// `to` first, so the copy opens as a clean database.
void copy_database(const std::string& from, const std::string& to);

// A value as SQLite hands it over: type and bytes, numbers in decimal, so
// that values of every type compare and print as text.
struct Cell {
  int type = SQLITE_NULL;
  std::string bytes;
  bool operator==(const Cell&) const = default;
};
std::string describe(const Cell& c);

// A connection of the host SQLite, by default with the extension loaded and
// a busy timeout long enough for the other writers of a test.
class Conn : public HostConnection {
 public:
  explicit Conn(const std::string& path, bool load_extension = true, int busy_ms = 10000);

  // First column of every row of one statement with `params` bound; the
  // error message in `error` (cleared on success).
  std::vector<Cell> column(const std::string& sql, const std::vector<Cell>& params,
                           std::string& error);
  // The single value of a query, or nothing with `error` set.
  std::optional<Cell> one(const std::string& sql, const std::vector<Cell>& params,
                          std::string& error);
  // Every row, every column.
  std::vector<std::vector<Cell>> rows(const std::string& sql, std::string& error);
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

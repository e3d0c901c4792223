/*
 * Converts between Cells, which hold a type and text, and the parameters and values of the host
 * connection. Going in, to_param parses the text back into a number, text, blob or null; coming
 * out, to_cell writes numbers as text. The Conn queries run through try_run and copy its message
 * into the caller's error string, which one() also uses for a wrong row count.
 */
#include "reliability_support.h"

#include <cstdlib>
#include <filesystem>

namespace rowpack_test {

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  // The whole value must parse: "20" gives 20, while "20k" leaves end at the k and gives the
  // fallback.
  return end != nullptr && *end == '\0' ? n : fallback;
}

void copy_database(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  // The empty suffix removes the target itself, since copy_file without options fails on an
  // existing file.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(to + suffix);
  fs::copy_file(from, to);
}

std::string describe(const Cell& c) {
  // Indexed by SQLite's type codes, 1 for Integer to 5 for Null.
  static const char* kNames[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
  std::string shown = c.bytes.size() > 60 ? c.bytes.substr(0, 60) + "..." : c.bytes;
  return std::string(kNames[c.type]) + "(" + std::to_string(c.bytes.size()) + " bytes: " + shown +
         ")";
}

namespace {

Param to_param(const Cell& c) {
  switch (c.type) {
    case SQLITE_INTEGER: return int64_t{std::stoll(c.bytes)};
    case SQLITE_FLOAT: return std::stod(c.bytes);
    case SQLITE_TEXT: return c.bytes;
    case SQLITE_BLOB: return BlobParam{c.bytes};
    default: return nullptr;
  }
}

Cell to_cell(const SqlValue& v) {
  switch (v.type) {
    case SQLITE_INTEGER: return {v.type, std::to_string(v.integer)};
    // Six decimals, so 0.5 becomes "0.500000"; an expected Cell needs the same form.
    case SQLITE_FLOAT: return {v.type, std::to_string(v.real)};
    default: return {v.type, v.bytes};
  }
}

std::vector<Param> to_params(const std::vector<Cell>& cells) {
  std::vector<Param> out;
  out.reserve(cells.size());
  for (const Cell& c : cells) out.push_back(to_param(c));
  return out;
}

}  // namespace

void bind_cell(sqlite3_stmt* stmt, int index, const Cell& c) {
  bind_param(stmt, index, to_param(c));
}

Cell read_cell(sqlite3_stmt* stmt, int i) { return to_cell(read_value(stmt, i)); }

Conn::Conn(const std::string& path, bool load_extension, int busy_ms)
    : HostConnection(path, Options{.load_extension = load_extension, .busy_timeout_ms = busy_ms}) {}

std::vector<Cell> Conn::column(const std::string& sql, const std::vector<Cell>& params,
                               std::string& error) {
  std::vector<Row> rows;
  SqlError e = try_run(sql, to_params(params), &rows);
  error = e.message;
  std::vector<Cell> out;
  // Rows are converted even when error is set, so callers check error first.
  for (const Row& row : rows) out.push_back(to_cell(row.at(0)));
  return out;
}

std::vector<std::vector<Cell>> Conn::rows(const std::string& sql, std::string& error) {
  std::vector<Row> rows;
  SqlError e = try_run(sql, {}, &rows);
  error = e.message;
  std::vector<std::vector<Cell>> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    std::vector<Cell> cells;
    cells.reserve(row.size());
    for (const SqlValue& v : row) cells.push_back(to_cell(v));
    out.push_back(std::move(cells));
  }
  return out;
}

std::optional<Cell> Conn::one(const std::string& sql, const std::vector<Cell>& params,
                              std::string& error) {
  std::vector<Cell> cells = column(sql, params, error);
  // Checked before the count, so a failed statement keeps its own message.
  if (!error.empty()) return std::nullopt;
  if (cells.size() != 1) {
    error = "expected one row, got " + std::to_string(cells.size());
    return std::nullopt;
  }
  return cells[0];
}

}  // namespace rowpack_test

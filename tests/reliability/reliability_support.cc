#include "reliability_support.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace rowpack_test {

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return end != nullptr && *end == '\0' ? n : fallback;
}

namespace {
// Three vocabularies; a dictionary trained on one does little for another.
const std::array<std::vector<std::string>, 3> kWords = {{
    {"alpha", "beta", "gamma", "delta", "service", "request", "latency", "user", "cache", "miss",
     "hit", "error", "timeout", "payload", "region", "eu-west", "status"},
    {"invoice", "customer", "amount", "currency", "EUR", "paid", "overdue", "street", "postcode",
     "Hamburg", "Lisboa", "discount", "tax", "line_item", "quantity"},
    {"sensor", "temperature", "humidity", "kelvin", "reading", "calibrated", "drift", "battery",
     "firmware", "v2.1.7", "gateway", "rssi", "-71dBm", "offline", "uptime"},
}};
}  // namespace

std::string record_text(std::mt19937_64& rng, size_t size, int flavour) {
  const auto& words = kWords[static_cast<size_t>(flavour) % kWords.size()];
  std::string out = "{\"id\": " + std::to_string(rng() % 1000000) + ", \"kind\": \"" +
                    words[rng() % words.size()] + "\", \"text\": \"";
  while (out.size() + 2 < size) {
    out += words[rng() % words.size()];
    out += rng() % 7 == 0 ? std::to_string(rng() % 10000) : " ";
  }
  out += "\"}";
  return out;
}

std::string random_bytes(std::mt19937_64& rng, size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xff);
  return out;
}

void copy_database(const std::string& from, const std::string& to) {
  namespace fs = std::filesystem;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(to + suffix);
  fs::copy_file(from, to);
}

std::string describe(const Cell& c) {
  static const char* kNames[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
  std::string shown = c.bytes.size() > 60 ? c.bytes.substr(0, 60) + "..." : c.bytes;
  return std::string(kNames[c.type]) + "(" + std::to_string(c.bytes.size()) + " bytes: " + shown +
         ")";
}

Conn::Conn(const std::string& path, bool load_extension, int busy_ms) {
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    error_ = "open " + path + ": " + sqlite3_errstr(rc);
    return;
  }
  sqlite3_busy_timeout(db_, busy_ms);
  sqlite3_enable_load_extension(db_, 1);
  if (load_extension) error_ = load();
}

Conn::~Conn() { sqlite3_close_v2(db_); }

std::string Conn::load() {
  char* err = nullptr;
  int rc = sqlite3_load_extension(db_, ROWPACK_EXTENSION_PATH, nullptr, &err);
  std::string message = err != nullptr ? err : "";
  sqlite3_free(err);
  if (rc != SQLITE_OK && message.empty()) message = "load failed with code " + std::to_string(rc);
  return message;
}

std::string Conn::exec(const std::string& sql) {
  char* err = nullptr;
  std::string message;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    message = err != nullptr ? err : "exec failed";
  }
  sqlite3_free(err);
  return message;
}

void bind_cell(sqlite3_stmt* stmt, int index, const Cell& c) {
  switch (c.type) {
    case SQLITE_INTEGER: sqlite3_bind_int64(stmt, index, std::stoll(c.bytes)); break;
    case SQLITE_FLOAT: sqlite3_bind_double(stmt, index, std::stod(c.bytes)); break;
    case SQLITE_TEXT:
      sqlite3_bind_text64(stmt, index, c.bytes.data(), c.bytes.size(), SQLITE_TRANSIENT,
                          SQLITE_UTF8);
      break;
    case SQLITE_BLOB:
      sqlite3_bind_blob64(stmt, index, c.bytes.data(), c.bytes.size(), SQLITE_TRANSIENT);
      break;
    default: sqlite3_bind_null(stmt, index);
  }
}

Cell read_cell(sqlite3_stmt* stmt, int i) {
  Cell c;
  c.type = sqlite3_column_type(stmt, i);
  switch (c.type) {
    case SQLITE_INTEGER: c.bytes = std::to_string(sqlite3_column_int64(stmt, i)); break;
    case SQLITE_FLOAT: c.bytes = std::to_string(sqlite3_column_double(stmt, i)); break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* p = c.type == SQLITE_BLOB
                          ? sqlite3_column_blob(stmt, i)
                          : static_cast<const void*>(sqlite3_column_text(stmt, i));
      c.bytes.assign(static_cast<const char*>(p != nullptr ? p : ""),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      break;
    }
    default: break;
  }
  return c;
}

std::vector<Cell> Conn::column(const std::string& sql, const std::vector<Cell>& params,
                               std::string& error) {
  error.clear();
  std::vector<Cell> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db_);
    return out;
  }
  for (size_t i = 0; i < params.size(); ++i) bind_cell(stmt, static_cast<int>(i + 1), params[i]);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) out.push_back(read_cell(stmt, 0));
  if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  return out;
}

std::vector<std::vector<Cell>> Conn::rows(const std::string& sql, std::string& error) {
  error.clear();
  std::vector<std::vector<Cell>> out;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(db_);
    return out;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<Cell> row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) row.push_back(read_cell(stmt, i));
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) error = sqlite3_errmsg(db_);
  sqlite3_finalize(stmt);
  return out;
}

std::optional<Cell> Conn::one(const std::string& sql, const std::vector<Cell>& params,
                              std::string& error) {
  std::vector<Cell> cells = column(sql, params, error);
  if (!error.empty()) return std::nullopt;
  if (cells.size() != 1) {
    error = "expected one row, got " + std::to_string(cells.size());
    return std::nullopt;
  }
  return cells[0];
}

}  // namespace rowpack_test

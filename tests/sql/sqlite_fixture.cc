#include "sqlite_fixture.h"

#include <iomanip>
#include <sstream>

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

SqlValue text_value(std::string s) { return SqlValue{SQLITE_TEXT, 0, 0, std::move(s)}; }
SqlValue blob_value(std::string s) { return SqlValue{SQLITE_BLOB, 0, 0, std::move(s)}; }
SqlValue int_value(int64_t v) { return SqlValue{SQLITE_INTEGER, v, 0, {}}; }

std::string hex(const std::string& bytes) {
  std::ostringstream os;
  for (unsigned char c : bytes) os << std::hex << std::setw(2) << std::setfill('0') << int(c);
  return os.str();
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

Db::Db(const std::string& path, bool load_extension) {
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
  sqlite3_enable_load_extension(db_, 1);
  if (load_extension) {
    std::string err = load();
    if (!err.empty()) ADD_FAILURE() << "loading the extension: " << err;
  }
}

Db::~Db() { sqlite3_close_v2(db_); }

std::string Db::load() {
  char* err = nullptr;
  int rc = sqlite3_load_extension(db_, ROWPACK_EXTENSION_PATH, nullptr, &err);
  std::string message = err ? err : "";
  sqlite3_free(err);
  if (rc != SQLITE_OK && message.empty()) message = "load failed with code " + std::to_string(rc);
  return message;
}

void Db::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << "exec failed: " << (err ? err : "?") << "\nSQL: " << sql;
  }
  sqlite3_free(err);
}

namespace {
void bind_all(sqlite3_stmt* stmt, const std::vector<Param>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    std::visit(
        [&](const auto& p) {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            sqlite3_bind_int64(stmt, idx, p);
          } else if constexpr (std::is_same_v<T, double>) {
            sqlite3_bind_double(stmt, idx, p);
          } else if constexpr (std::is_same_v<T, std::string>) {
            sqlite3_bind_text64(stmt, idx, p.data(), p.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            sqlite3_bind_blob64(stmt, idx, p.bytes.data(), p.bytes.size(), SQLITE_TRANSIENT);
          }
        },
        params[i]);
  }
}

SqlValue read_column(sqlite3_stmt* stmt, int i) {
  SqlValue v;
  v.type = sqlite3_column_type(stmt, i);
  switch (v.type) {
    case SQLITE_INTEGER: v.integer = sqlite3_column_int64(stmt, i); break;
    case SQLITE_FLOAT: v.real = sqlite3_column_double(stmt, i); break;
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* p = v.type == SQLITE_BLOB ? sqlite3_column_blob(stmt, i)
                                            : static_cast<const void*>(sqlite3_column_text(stmt, i));
      v.bytes.assign(static_cast<const char*>(p ? p : ""),
                     static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
      break;
    }
    default: break;
  }
  return v;
}
}  // namespace

SqlError Db::try_run(const std::string& sql, const std::vector<Param>& params,
                     std::vector<Row>* out) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
  if (rc != SQLITE_OK) return {sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
  bind_all(stmt, params);
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (out) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) row.push_back(read_column(stmt, i));
      out->push_back(std::move(row));
    }
  }
  SqlError result{SQLITE_OK, {}};
  if (rc != SQLITE_DONE) result = {sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
  sqlite3_finalize(stmt);
  return result;
}

std::vector<Row> Db::rows(const std::string& sql, const std::vector<Param>& params) {
  std::vector<Row> out;
  SqlError e = try_run(sql, params, &out);
  if (e.code != SQLITE_OK) ADD_FAILURE() << "query failed: " << e.message << "\nSQL: " << sql;
  return out;
}

SqlValue Db::value(const std::string& sql, const std::vector<Param>& params) {
  auto r = rows(sql, params);
  if (r.empty() || r[0].empty()) return SqlValue{};
  return r[0][0];
}

std::string Db::text(const std::string& sql, const std::vector<Param>& params) {
  SqlValue v = value(sql, params);
  EXPECT_EQ(v.type, SQLITE_TEXT) << "SQL: " << sql << " gave " << v;
  return v.bytes;
}

int64_t Db::integer(const std::string& sql, const std::vector<Param>& params) {
  SqlValue v = value(sql, params);
  EXPECT_EQ(v.type, SQLITE_INTEGER) << "SQL: " << sql << " gave " << v;
  return v.integer;
}

SqlError Db::error(const std::string& sql, const std::vector<Param>& params) {
  SqlError e = try_run(sql, params);
  if (e.code == SQLITE_OK) ADD_FAILURE() << "expected an error from: " << sql;
  return e;
}

}  // namespace rowpack_test

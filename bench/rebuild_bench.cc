// A rebuild of a compressed table through zstd_alter_transparent (the whole
// new CREATE TABLE, as migration tools send it) against copying the stored
// bytes of its backing table twice in the same run: the rebuild copies each
// compressed value once as stored and drops the old table, so it should take
// no longer than the two copies.
//
// Rows: random text (hex of random bytes, which compresses to about half),
// compressed without a dictionary at level 1; the stored bytes of the column
// add up to ROWPACK_BENCH_MB megabytes (default 200). Each repetition
// (ROWPACK_BENCH_REPS, default 3) times, in turn:
//   - Copies: `create table ... as select * from` the backing table, twice,
//     in one transaction, committed;
//   - Rebuild: zstd_alter_transparent with a new definition of the table
//     (a column's declared type changes), committed;
// and checks afterwards (untimed) that every stored value is the same bytes.
// The file is on disk, in WAL mode.
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void check(sqlite3* db, int rc, const std::string& what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  throw std::runtime_error(what + ": " + (db != nullptr ? sqlite3_errmsg(db) : "?"));
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    const std::string message = err != nullptr ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(sql.substr(0, 80) + ": " + message);
  }
}

std::string text(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), sql);
  const int rc = sqlite3_step(stmt);
  std::string out;
  if (rc == SQLITE_ROW && sqlite3_column_type(stmt, 0) != SQLITE_NULL) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  check(db, rc, sql);
  return out;
}

double seconds_of(sqlite3* db, const std::string& sql) {
  const auto start = Clock::now();
  exec(db, sql);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

}  // namespace

int main() {
  setenv("ROWPACK_LOG", "error", 0);
  const int megabytes = env_int("ROWPACK_BENCH_MB", 200);
  const int reps = std::max(1, env_int("ROWPACK_BENCH_REPS", 3));
  char dir_template[] = "/tmp/rowpack_rebuild_bench_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return 1;
  const std::string path = std::string(dir) + "/bench.db";
  sqlite3* db = nullptr;
  try {
    check(nullptr, sqlite3_open(path.c_str(), &db), "open");
    sqlite3_enable_load_extension(db, 1);
    char* err = nullptr;
    if (sqlite3_load_extension(db, ROWPACK_EXTENSION_PATH, nullptr, &err) != SQLITE_OK) {
      throw std::runtime_error(std::string("load: ") + (err != nullptr ? err : "?"));
    }
    exec(db, "pragma journal_mode=wal; pragma synchronous=normal; pragma busy_timeout=5000;");
    // About 2000 stored bytes per row.
    const int rows = megabytes * 500;
    exec(db,
         fmt::format("create table docs(id integer primary key, kind text, body text);"
                     "with recursive n(i) as (select 1 union all select i + 1 from n where i < {}) "
                     "insert into docs select i, 'k' || (i % 10), hex(randomblob(2000)) from n;",
                     rows));
    exec(db,
         "select zstd_enable_transparent('{\"table\": \"docs\", \"column\": \"body\", "
         "\"compression_level\": 1, \"dict_chooser\": \"''[nodict]''\"}')");
    while (text(db, "select zstd_incremental_maintenance(null, 1)") == "1") {
    }
    const std::string stored = text(db, "select sum(length(body)) from _docs_zstd");
    const std::string pending =
        text(db, "select count(*) from _docs_zstd where _body_dict is null");
    fmt::print("{} rows, compressed column of {:.1f} MB stored ({} rows pending)\n", rows,
               std::stod(stored) / 1e6, pending);
    exec(db, "create table snapshot as select id, body from _docs_zstd");

    std::vector<double> copies;
    std::vector<double> rebuilds;
    for (int rep = 0; rep < reps; ++rep) {
      copies.push_back(seconds_of(db,
                                  "begin; create table copy1 as select * from _docs_zstd;"
                                  "create table copy2 as select * from _docs_zstd; commit;"));
      exec(db, "drop table copy1; drop table copy2;");
      rebuilds.push_back(seconds_of(
          db, fmt::format("select zstd_alter_transparent('docs', 'create table docs(id integer "
                          "primary key, kind {}, body text)')",
                          rep % 2 == 0 ? "varchar(20)" : "text")));
      const std::string changed =
          text(db,
               "select count(*) from snapshot s left join _docs_zstd d using (id) where d.body is "
               "not s.body");
      if (changed != "0") throw std::runtime_error(changed + " stored values changed");
      fmt::print("repetition {}: two copies {:.2f} s, rebuild {:.2f} s\n", rep + 1, copies.back(),
                 rebuilds.back());
    }
    const double copy = median(copies);
    const double rebuild = median(rebuilds);
    fmt::print("\nmedians: two copies of the stored bytes {:.2f} s, rebuild {:.2f} s\n", copy,
               rebuild);
    fmt::print("{:<55} {:>6.2f}   goal <= 1\n", "rebuild / two copies of the stored bytes",
               rebuild / copy);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rebuild_bench: %s\n", e.what());
    sqlite3_close(db);
    return 1;
  }
  sqlite3_close(db);
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  rmdir(dir);
  return 0;
}

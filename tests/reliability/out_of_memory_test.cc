// Allocation failures injected the way SQLite tests itself: each of the main
// paths runs once to count its allocations, then again and again with the
// n-th allocation failing (transient: only that one; persistent: that one
// and every later one). Three allocators are watched: SQLite's, replaced
// through sqlite3_config(SQLITE_CONFIG_MALLOC) before SQLite starts;
// operator new, which the extension's containers use; and, outside the
// sanitizer builds (whose runtimes own malloc), malloc itself, which is what
// libzstd calls. Every run must end without a crash, with either the right
// result or an error that says out of memory, with SQLite's memory back to
// where it was once the connection is closed, and with the database intact:
// integrity check passes and every value reads as before or as after.
//
// ROWPACK_OOM_RUNS bounds the runs per path and mode (default 60): the
// failure points are spread evenly over the path's allocations. A large
// value tries every allocation.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#define ZDICT_STATIC_LINKING_ONLY  // the threaded trainer the extension uses
#include <zdict.h>
#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "reliability_support.h"

namespace {

// Counts allocations while armed and fails the chosen ones. Plain atomics:
// helper threads of the extension allocate too.
struct Injector {
  std::atomic<bool> armed{false};
  std::atomic<bool> persistent{false};
  std::atomic<long> fail_at{0};  // 1-based; 0 counts without failing
  std::atomic<long> seen{0};
  std::atomic<long> failed{0};
};
Injector g_injector;

// Set while one watched allocator calls another, so that one request is
// counted once (SQLite's default allocator and operator new call malloc).
thread_local int t_inside = 0;
struct Inside {
  Inside() { ++t_inside; }
  ~Inside() { --t_inside; }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

bool fail_this_allocation() {
  if (t_inside > 0 || !g_injector.armed.load(std::memory_order_relaxed)) return false;
  const long n = g_injector.seen.fetch_add(1) + 1;
  const long at = g_injector.fail_at.load();
  const bool fail = at > 0 && (g_injector.persistent.load() ? n >= at : n == at);
  if (fail) g_injector.failed.fetch_add(1);
  return fail;
}

sqlite3_mem_methods g_sqlite_default;

void* sqlite_malloc(int n) {
  if (fail_this_allocation()) return nullptr;
  Inside inside;
  return g_sqlite_default.xMalloc(n);
}
void sqlite_free(void* p) {
  Inside inside;
  g_sqlite_default.xFree(p);
}
void* sqlite_realloc(void* p, int n) {
  if (fail_this_allocation()) return nullptr;
  Inside inside;
  return g_sqlite_default.xRealloc(p, n);
}
int sqlite_size(void* p) { return g_sqlite_default.xSize(p); }
int sqlite_roundup(int n) { return g_sqlite_default.xRoundup(n); }
int sqlite_init(void* p) { return g_sqlite_default.xInit(p); }
void sqlite_shutdown(void* p) { g_sqlite_default.xShutdown(p); }

bool install_sqlite_allocator() {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_sqlite_default) != SQLITE_OK) return false;
  static const sqlite3_mem_methods kWatched = {sqlite_malloc,   sqlite_free,    sqlite_realloc,
                                               sqlite_size,     sqlite_roundup, sqlite_init,
                                               sqlite_shutdown, nullptr};
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &kWatched) == SQLITE_OK;
}

}  // namespace

// operator new for the whole process, the loaded extension included (the
// executable's definition comes first in symbol lookup).
void* operator new(std::size_t n) {
  if (fail_this_allocation()) throw std::bad_alloc();
  Inside inside;
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
  return ::operator new(n, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && defined(__GLIBC__)
#define ROWPACK_WATCH_MALLOC 1
// Above zero while libzstd runs a call whose allocations are not failed
// (below); the trainer allocates on threads of its own too.
std::atomic<int> g_zstd_exempt{0};
struct ZstdExempt {
  ZstdExempt() { ++g_zstd_exempt; }
  ~ZstdExempt() { --g_zstd_exempt; }
  ZstdExempt(const ZstdExempt&) = delete;
  ZstdExempt& operator=(const ZstdExempt&) = delete;
};
bool fail_this_malloc() { return g_zstd_exempt.load() == 0 && fail_this_allocation(); }

extern "C" {
// glibc's own entry points, which the replacements below hand over to.
void* __libc_malloc(size_t);          // NOLINT(bugprone-reserved-identifier)
void* __libc_calloc(size_t, size_t);  // NOLINT(bugprone-reserved-identifier)
void* __libc_realloc(void*, size_t);  // NOLINT(bugprone-reserved-identifier)

void* malloc(size_t n) {
  if (fail_this_malloc()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(n);
}
void* calloc(size_t count, size_t n) {
  if (fail_this_malloc()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, n);
}
void* realloc(void* p, size_t n) {
  if (p != nullptr && n != 0 && fail_this_malloc()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(p, n);
}
}

// Debian 12's libzstd (1.5.4) dereferences NULL in ZSTD_createCDict_advanced2
// when the dictionary's workspace cannot be allocated, which all of these
// reach (the trainer through ZDICT_finalizeDictionary). That fault is the
// library's, not one this extension can handle, so no malloc fails while
// they run (the trainer's helper threads included). SQLite's allocations
// and operator new still fail then, and libzstd's everywhere else.
namespace {
template <typename F>
F next_definition(const char* name) {
  auto* found = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  if (found == nullptr) {
    std::fprintf(stderr, "the next definition of %s cannot be found: %s\n", name, dlerror());
    std::abort();
  }
  return found;
}
}  // namespace

ZSTD_CDict* ZSTD_createCDict(const void* dict, size_t size, int level) {
  static const auto real =
      next_definition<ZSTD_CDict* (*)(const void*, size_t, int)>("ZSTD_createCDict");
  ZstdExempt exempt;
  return real(dict, size, level);
}

size_t ZDICT_trainFromBuffer(void* dict, size_t capacity, const void* samples, const size_t* sizes,
                             unsigned count) {
  static const auto real =
      next_definition<size_t (*)(void*, size_t, const void*, const size_t*, unsigned)>(
          "ZDICT_trainFromBuffer");
  ZstdExempt exempt;
  return real(dict, capacity, samples, sizes, count);
}

size_t ZDICT_optimizeTrainFromBuffer_fastCover(void* dict, size_t capacity, const void* samples,
                                               const size_t* sizes, unsigned count,
                                               ZDICT_fastCover_params_t* params) {
  static const auto real = next_definition<size_t (*)(void*, size_t, const void*, const size_t*,
                                                      unsigned, ZDICT_fastCover_params_t*)>(
      "ZDICT_optimizeTrainFromBuffer_fastCover");
  ZstdExempt exempt;
  return real(dict, capacity, samples, sizes, count, params);
}
#else
#define ROWPACK_WATCH_MALLOC 0
#endif

namespace rowpack_test {
namespace {

constexpr int kRows = 120;

// What one armed run left behind. Filled without allocating while armed.
struct Outcome {
  bool ok = true;
  int code = SQLITE_OK;
  char message[512] = {};
  sqlite3_int64 first = 0;  // first column of the first row of the last query
  bool has_first = false;
};

// Runs `sql` (statements separated by ';', each run to its end) on `db`
// while the injector is armed. Stops at the first failing statement, and
// then rolls back whatever transaction is open, unarmed.
Outcome run_armed(sqlite3* db, const char* sql) {
  Outcome out;
  g_injector.armed.store(true);
  const char* tail = sql;
  while (tail != nullptr && *tail != '\0') {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, tail, -1, &stmt, &tail);
    if (rc == SQLITE_OK && stmt == nullptr) break;  // only white space left
    if (rc == SQLITE_OK) {
      bool first_row = true;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        if (first_row) {
          out.first = sqlite3_column_int64(stmt, 0);
          out.has_first = true;
          first_row = false;
        }
      }
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) {
      out.ok = false;
      out.code = sqlite3_extended_errcode(db);
      std::snprintf(out.message, sizeof out.message, "%s", sqlite3_errmsg(db));
      sqlite3_finalize(stmt);
      break;
    }
    sqlite3_finalize(stmt);
  }
  g_injector.armed.store(false);
  if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "rollback", nullptr, nullptr, nullptr);
  return out;
}

bool says_out_of_memory(const Outcome& out) {
  if ((out.code & 0xff) == SQLITE_NOMEM) return true;
  std::string text(out.message);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("out of memory") != std::string::npos ||
         text.find("allocation error") != std::string::npos;
}

// One of the main paths: the database it starts from, its SQL, and what a
// run that succeeded must have returned (nothing to check when negative).
struct Path {
  const char* name;
  // template database: "plain", "enabled", "compressed", "drifted" or "judged"
  const char* start;
  std::string sql;
  sqlite3_int64 expected_first;
};

struct Figures {
  long points = 0;     // allocations the clean run made
  long runs = 0;       // runs with a failure injected
  long errors = 0;     // ... that ended in an out-of-memory error
  long recovered = 0;  // ... that succeeded all the same, with the right result
  long leaks = 0;      // runs after which SQLite's memory did not come back
};

class OutOfMemory : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    std::mt19937_64 rng(5);
    const std::string plain = dir_->path("plain.db");
    Conn setup(plain);
    ASSERT_TRUE(setup.ok()) << setup.open_error();
    ASSERT_EQ(setup.try_exec("create table docs(id integer primary key, kind text, body text);"
                             "create table expected(id integer primary key, kind text, body text);"
                             "begin"),
              "");
    std::string error;
    for (int i = 1; i <= kRows; ++i) {
      const Cell kind = text_cell(i % 5 == 0 ? "image" : "k" + std::to_string(i % 2));
      const Cell body = text_cell(record_text(rng, 200 + rng() % 900, i % 3));
      for (const char* table : {"docs", "expected"}) {
        setup.column(std::string("insert into ") + table + " values (?1, ?2, ?3)",
                     {int_cell(i), kind, body}, error);
        ASSERT_EQ(error, "");
      }
    }
    ASSERT_EQ(setup.try_exec("commit"), "");
    auto dict = setup.one("select zstd_train_dict_and_save(body, 2000, 100, 'fixed') from expected",
                          {}, error);
    ASSERT_TRUE(dict && dict->type == SQLITE_INTEGER) << error;
    dict_id_ = std::stoll(dict->bytes);

    const std::string enabled = dir_->path("enabled.db");
    copy_database(plain, enabled);
    Conn enabling(enabled);
    ASSERT_TRUE(enabling.ok()) << enabling.open_error();
    ASSERT_TRUE(enabling.one(enable_sql(), {}, error)) << error;

    const std::string compressed = dir_->path("compressed.db");
    copy_database(enabled, compressed);
    Conn maintaining(compressed);
    ASSERT_TRUE(maintaining.ok()) << maintaining.open_error();
    auto more = maintaining.one("select zstd_incremental_maintenance(null, 1)", {}, error);
    ASSERT_TRUE(more) << error;
    auto pending = maintaining.one(
        "select count(*) from _docs_zstd where _body_dict is null and kind <> 'image'", {}, error);
    ASSERT_TRUE(pending) << error;
    ASSERT_EQ(pending->bytes, "0");

    // Ten rows pending; group k0 compressed with a dictionary of random text,
    // which its record says has drifted (a retraining that pays);
    // group k1 given a current dictionary of its own that its rows compress
    // better with (a recompression that pays).
    const std::string drifted = dir_->path("drifted.db");
    copy_database(compressed, drifted);
    Conn drifting(drifted);
    ASSERT_TRUE(drifting.ok()) << drifting.open_error();
    auto unfit = drifting.one(
        "select zstd_train_dict_and_save(hex(randomblob(300)), 2000, 200, null) from (with "
        "recursive n(i) as (select 1 union all select i + 1 from n where i < 200) select i "
        "from n)",
        {}, error);
    ASSERT_TRUE(unfit && unfit->type == SQLITE_INTEGER) << error;
    ASSERT_EQ(drifting.try_exec(
                  "insert into docs select id + 1000, kind, body from expected where id <= 10;"
                  "update _docs_zstd set body = zstd_compress(zstd_decompress_col(body, 0, "
                  "_body_dict, 1), 3, " +
                  unfit->bytes + ", 1), _body_dict = " + unfit->bytes +
                  " where kind = 'k0' and _body_dict is not null;"
                  "update _zstd_group_dicts set dict_id = " +
                  unfit->bytes +
                  ", base_before = 1000000, base_after = 100000, recent_before = 1000000, "
                  "recent_after = 500000 where chooser_key = 'k0'"),
              "");
    auto current = drifting.one(
        "select zstd_train_dict_and_save(body, 4000, 200, null) from expected where kind = 'k1'",
        {}, error);
    ASSERT_TRUE(current && current->type == SQLITE_INTEGER) << error;
    ASSERT_EQ(drifting.try_exec("update _zstd_group_dicts set dict_id = " + current->bytes +
                                " where chooser_key = 'k1'"),
              "");

    // Ten rows pending; group k1 just retrained with a dictionary of k0's
    // rows (a window of 10 kB), which its pending rows carry past the first
    // mark of its trial: a comparison that sends the group back.
    const std::string judged = dir_->path("judged.db");
    copy_database(compressed, judged);
    {
      Conn judging(judged);
      ASSERT_TRUE(judging.ok()) << judging.open_error();
      auto unsuited = judging.one(
          "select zstd_train_dict_and_save(body, 600, 100, null) from expected where kind = 'k0'",
          {}, error);
      ASSERT_TRUE(unsuited && unsuited->type == SQLITE_INTEGER) << error;
      ASSERT_EQ(judging.try_exec("insert into docs select id + 1000, kind, body from expected "
                                 "where id <= 10;"
                                 "update _zstd_group_dicts set previous_dict_id = dict_id, "
                                 "dict_id = " +
                                 unsuited->bytes +
                                 ", base_before = 0, base_after = 0, recent_before = 0, "
                                 "recent_after = 0 where chooser_key = 'k1'"),
                "");
    }
    const std::string judged_once = dir_->path("judged-once.db");
    copy_database(judged, judged_once);
    Conn once(judged_once);
    ASSERT_TRUE(once.ok()) << once.open_error();
    ASSERT_TRUE(once.one("select zstd_incremental_maintenance(null, 1)", {}, error)) << error;
    auto back = once.one(
        "select dict_id = previous from _zstd_group_dicts, (select id as previous from "
        "_zstd_dicts where chooser_key = 'k1') where chooser_key = 'k1'",
        {}, error);
    ASSERT_TRUE(back) << error;
    ASSERT_EQ(back->bytes, "1") << "the judged group should go back to its first dictionary";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string enable_sql() {
    // "image" rows are left out; the rest form two groups with dictionaries.
    return "select zstd_enable_transparent(json_object('table', 'docs', 'column', 'body', "
           "'compression_level', 3, 'dict_chooser', 'case when kind = ''image'' then null else "
           "kind end', 'dict_size_ratio', 0.05, 'min_dict_size_bytes_for_training', 500))";
  }

  // The database after a run, read without injected failures: intact, and
  // its rows those of `expected` (the inserted path's rows, too, or not).
  static std::string check_database(const std::string& path) {
    Conn conn(path);
    if (!conn.ok()) return conn.open_error();
    std::string error;
    auto integrity = conn.one("pragma integrity_check", {}, error);
    if (!integrity) return "integrity check: " + error;
    if (integrity->bytes != "ok") return "integrity check: " + integrity->bytes;
    auto differing = conn.one(
        "select count(*) from docs d left join expected e on e.id = d.id % 1000 "
        "where e.id is null or d.kind is not e.kind or d.body is not e.body",
        {}, error);
    if (!differing) return "reading the rows: " + error;
    if (differing->bytes != "0") return differing->bytes + " rows differ from what was stored";
    auto counts = conn.one(
        "select (select count(*) from docs where id <= 1000) || ' ' || "
        "(select count(*) from docs where id > 1000)",
        {}, error);
    if (!counts) return "counting: " + error;
    if (counts->bytes != std::to_string(kRows) + " 0" &&
        counts->bytes != std::to_string(kRows) + " 10") {
      return "rows (old, inserted): " + counts->bytes;
    }
    return "";
  }

  // Runs `path` once unarmed-to-fail to count its allocations, then with
  // failures injected; fails the test on any run that breaks a promise.
  static Figures sweep(const Path& path, bool persistent) {
    Figures figures;
    const std::string work = dir_->path(std::string("work-") + path.name + ".db");
    auto one_run = [&](long fail_at, Outcome& out) -> std::string {
      copy_database(dir_->path(std::string(path.start) + ".db"), work);
      const sqlite3_int64 memory_before = sqlite3_memory_used();
      {
        Conn conn(work);
        if (!conn.ok()) return conn.open_error();
        g_injector.fail_at.store(fail_at);
        g_injector.persistent.store(persistent);
        g_injector.seen.store(0);
        g_injector.failed.store(0);
        out = run_armed(conn.get(), path.sql.c_str());
      }
      if (sqlite3_memory_used() != memory_before) {
        ++figures.leaks;
        return "SQLite's memory in use went from " + std::to_string(memory_before) + " to " +
               std::to_string(sqlite3_memory_used()) + " bytes";
      }
      return check_database(work);
    };

    Outcome clean;
    std::string problem = one_run(0, clean);
    EXPECT_EQ(problem, "") << path.name << ", without failures";
    EXPECT_TRUE(clean.ok) << path.name << ": " << clean.message;
    if (path.expected_first >= 0) {
      EXPECT_TRUE(clean.has_first && clean.first == path.expected_first)
          << path.name << " returned " << clean.first;
    }
    figures.points = g_injector.seen.load();
    const long max_runs = env_long("ROWPACK_OOM_RUNS", 60);
    const long stride = std::max(1L, figures.points / max_runs);
    for (long at = 1; at <= figures.points; at += stride) {
      Outcome out;
      problem = one_run(at, out);
      if (g_injector.failed.load() == 0) continue;  // this run allocated less
      ++figures.runs;
      const std::string where = std::string(path.name) + (persistent ? ", persistent" : "") +
                                ", failing allocation " + std::to_string(at) + " of " +
                                std::to_string(figures.points);
      EXPECT_EQ(problem, "") << where;
      if (out.ok) {
        ++figures.recovered;
        if (path.expected_first >= 0) {
          EXPECT_TRUE(out.has_first && out.first == path.expected_first)
              << where << ": succeeded with " << out.first;
        }
      } else {
        ++figures.errors;
        EXPECT_TRUE(says_out_of_memory(out))
            << where << ": error " << out.code << " " << out.message;
      }
    }
    return figures;
  }

  static ScratchDir* dir_;
  static int64_t dict_id_;
};

ScratchDir* OutOfMemory::dir_ = nullptr;
int64_t OutOfMemory::dict_id_ = 0;

TEST_F(OutOfMemory, EveryMainPathFailsCleanly) {
  const std::string dict = std::to_string(dict_id_);
  const std::vector<Path> paths = {
      {"compress_decompress", "plain",
       "select sum(zstd_decompress(zstd_compress(body, 3, " + dict + ", 1), 1, " + dict +
           ", 1) is not body) + sum(zstd_decompress(zstd_compress(body, 5, " + dict + "), 1, " +
           dict +
           ") is not body) + sum(zstd_decompress(zstd_compress(body), 1) is not body) "
           "from expected",
       0},
      {"training", "plain",
       "select zstd_train_dict_and_save(body, 2000, 100, 'again') > 0 from expected", 1},
      {"enabling", "plain", enable_sql() + " = 'Done!'", 1},
      {"maintenance", "enabled",
       "begin immediate; select zstd_incremental_maintenance(null, 1, 1); commit", 0},
      {"maintenance_threads", "enabled",
       "begin immediate; select zstd_incremental_maintenance(null, 1, 3); commit", 0},
      {"view_reads", "compressed",
       "select count(*) from docs d join expected e using (id) where d.body is not e.body", 0},
      // A group retrained inside maintenance, and apart from it.
      {"retraining", "drifted",
       "begin immediate; select zstd_incremental_maintenance(null, 1, 1); commit", 0},
      {"retraining_collected", "drifted",
       "select zstd_collect_training_samples(); select zstd_train_collected_samples()", -1},
      // A replacement judged on the rows after it, and given up.
      {"going_back", "judged",
       "begin immediate; select zstd_incremental_maintenance(null, 1, 1); commit", 0},
      {"recompression", "drifted",
       "begin immediate; select zstd_recompress_old_rows(null, 1, 0.001); commit", 0},
      // The row count is not checked here: it is set after the statement
      // has ended, where SQLite lets no error through, so an allocation
      // failing just there leaves changes() at 0 (and a warning in the log).
      // Its right value is checked by the write-report tests.
      {"view_writes", "compressed",
       "insert into docs select id + 1000, kind, body from expected where id <= 10; "
       "update docs set body = body where id <= 5; select changes()",
       -1},
  };
  std::printf("allocators watched: SQLite's, operator new%s\n",
              ROWPACK_WATCH_MALLOC ? ", malloc" : "");
  Figures total;
  // ROWPACK_OOM_PATH narrows the sweep to one path, when looking into one.
  const char* only = std::getenv("ROWPACK_OOM_PATH");
  for (const Path& path : paths) {
    if (only != nullptr && *only != '\0' && path.name != std::string(only)) continue;
    for (bool persistent : {false, true}) {
      const Figures f = sweep(path, persistent);
      std::printf(
          "%-20s %-10s %6ld allocations, %4ld runs with a failure: %4ld out-of-memory errors, "
          "%4ld recovered, %ld leaks\n",
          path.name, persistent ? "persistent" : "transient", f.points, f.runs, f.errors,
          f.recovered, f.leaks);
      EXPECT_GT(f.runs, 0) << path.name;
      total.runs += f.runs;
      total.errors += f.errors;
      total.recovered += f.recovered;
      total.leaks += f.leaks;
    }
  }
  std::printf(
      "total: %ld runs with a failure, %ld out-of-memory errors, %ld recovered, %ld leaks\n",
      total.runs, total.errors, total.recovered, total.leaks);
}

}  // namespace
}  // namespace rowpack_test

int main(int argc, char** argv) {
  // Before anything starts SQLite.
  if (!install_sqlite_allocator()) {
    std::fprintf(stderr, "could not install the watched SQLite allocator\n");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

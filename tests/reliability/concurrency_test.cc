// Several threads, each with its own connection to one WAL database file,
// compress and decompress with stored dictionaries at several levels while
// another thread keeps loading the extension into new connections (every
// load empties both dictionary caches) and, in long runs, some dictionaries
// sit idle long enough to expire. Every value must come back exactly.
//
// Expiry is observed, not assumed: after a worker's private ("cold")
// dictionary has gone idle, its bytes are replaced in _zstd_dicts by hand.
// The next compression with that id carries the new dictionary's id in its
// frame only if the cached entry really expired, since no load happens in
// that window.
//
// ROWPACK_CONCURRENCY_SECONDS sets the run time (default 25; the expiry
// phase needs at least 17), ROWPACK_CONCURRENCY_THREADS the worker count.
#include <gtest/gtest.h>
#include <zdict.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "reliability_support.h"

namespace rowpack_test {
namespace {

using Clock = std::chrono::steady_clock;

// Timeline of a long run, in seconds from the start. The loader is quiet
// from kLoaderQuiet to kLoaderBack; cold dictionaries are idle from
// kColdIdle to kColdBack (11 s, more than the 10 s time to live), and are
// replaced in the database at kReplaceAt.
constexpr double kLoaderQuiet = 2.0;
constexpr double kColdIdle = 3.0;
constexpr double kReplaceAt = 8.0;
constexpr double kColdBack = 14.0;
constexpr double kLoaderBack = 15.0;
constexpr double kMinExpiryRun = 17.0;

constexpr int kLevels[] = {-5, 1, 3, 9, 19};
constexpr int kColdLevel = 5;

struct RunState {
  Clock::time_point start = Clock::now();
  bool expiry_phase = false;
  std::atomic<bool> stop{false};
  std::atomic<double> last_load{-1};  // seconds, of the loader's latest load

  std::mutex mutex;
  std::vector<std::string> failures;

  double now() const { return std::chrono::duration<double>(Clock::now() - start).count(); }
  void fail(std::string what) {
    std::lock_guard lock(mutex);
    if (failures.size() < 20) failures.push_back(std::move(what));
  }
};

struct Dicts {
  std::vector<int64_t> hot;                   // shared by every worker
  std::vector<int64_t> cold;                  // one per worker
  std::vector<unsigned> cold_zstd_id;         // Zstandard id of the stored bytes
  std::vector<std::string> replacement;       // bytes that replace them
  std::vector<unsigned> replacement_zstd_id;  // and their Zstandard id
};

struct WorkerReport {
  int64_t round_trips = 0;
  int64_t stored = 0;
  int64_t cross_checked = 0;
  bool armed = false;         // used its cold dictionary after the last load
  int64_t expiry_probes = 0;  // cold compressions in [kColdBack, kLoaderBack)
  int64_t expiry_seen = 0;    // ... that used the replaced bytes
};

// One statement, prepared once per connection.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) error_ = sqlite3_errmsg(db);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  // Runs with `params`; the first column of the first row, or an error.
  std::optional<Cell> run(const std::vector<Cell>& params, std::string& error) {
    if (!error_.empty()) {
      error = error_;
      return std::nullopt;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    for (size_t i = 0; i < params.size(); ++i) bind_cell(stmt_, static_cast<int>(i + 1), params[i]);
    int rc = sqlite3_step(stmt_);
    std::optional<Cell> out;
    if (rc == SQLITE_ROW) out = read_cell(stmt_, 0);
    while (rc == SQLITE_ROW) rc = sqlite3_step(stmt_);
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      sqlite3_reset(stmt_);
      return std::nullopt;
    }
    sqlite3_reset(stmt_);
    return out ? out : Cell{};
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string error_;
};

Cell make_value(std::mt19937_64& rng) {
  switch (rng() % 20) {
    case 0: return blob_cell(random_bytes(rng, rng() % 3000));
    case 1: return rng() % 2 ? text_cell("") : blob_cell("");
    case 2:  // large enough to need several decoding buffers
      return text_cell(record_text(rng, 50000 + rng() % 150000, static_cast<int>(rng() % 3)));
    case 3: {  // text that is not UTF-8, with a NUL inside
      std::string s = record_text(rng, 40 + rng() % 400);
      s[s.size() / 2] = '\xff';
      s[s.size() / 3] = '\0';
      return text_cell(s);
    }
    case 4: return blob_cell(record_text(rng, 40 + rng() % 2000, 1));
    default: return text_cell(record_text(rng, 40 + rng() % 2000, static_cast<int>(rng() % 3)));
  }
}

void worker(RunState& run, const std::string& path, const Dicts& dicts, int index,
            WorkerReport& report) {
  Conn conn(path);
  if (!conn.ok()) return run.fail("worker open/load: " + conn.open_error());
  Stmt compress(conn.get(), "select zstd_compress(?1, ?2, ?3, ?4)");
  Stmt decompress(conn.get(), "select zstd_decompress(?1, ?2, ?3, ?4)");
  Stmt store(conn.get(),
             "insert into stored(worker, original, dict, compact, c) values (?1, ?2, ?3, ?4, ?5)");
  Stmt cross(conn.get(),
             "select count(*) - sum(original is zstd_decompress(c, typeof(original) = 'text', "
             "dict, compact)) from stored where id > ?1 and id <= ?1 + 25");
  Stmt max_id(conn.get(), "select coalesce(max(id), 0) from stored");
  std::mt19937_64 rng(1000 + static_cast<uint64_t>(index));
  const int64_t cold_id = dicts.cold[static_cast<size_t>(index)];

  while (!run.stop.load()) {
    const double t = run.now();
    const bool cold_allowed = !run.expiry_phase || t < kColdIdle || t >= kColdBack;
    // Just before the idle stretch, and right after it (while the loader is
    // still quiet), every call uses the cold dictionary: the first arms the
    // expiry check, the second probes it.
    const bool cold_forced = run.expiry_phase && ((t >= kLoaderQuiet && t < kColdIdle) ||
                                                  (t >= kColdBack && t < kLoaderBack));
    Cell value = make_value(rng);
    Cell dict;
    int level = kLevels[rng() % std::size(kLevels)];
    bool compact = rng() % 2 == 0;
    bool cold = cold_forced || (cold_allowed && rng() % 5 == 0);
    if (cold) {
      dict = int_cell(cold_id);
      level = kColdLevel;
      if (cold_forced) compact = false;  // normal frames name their dictionary
    } else {
      switch (rng() % 4) {
        case 0: dict = null_cell(); break;
        case 1: dict = int_cell(-1); break;
        default: dict = int_cell(dicts.hot[rng() % dicts.hot.size()]);
      }
    }
    if (value.bytes.size() > 20000 && level > 3) level = 3;  // keep iterations short

    std::string error;
    auto frame = compress.run({value, int_cell(level), dict, int_cell(compact)}, error);
    if (!frame || frame->type != SQLITE_BLOB) {
      return run.fail("compress " + describe(value) + " level " + std::to_string(level) + " dict " +
                      dict.bytes + ": " + (frame ? describe(*frame) : error));
    }
    const bool as_text = value.type == SQLITE_TEXT;
    auto back = decompress.run({*frame, int_cell(as_text), dict, int_cell(compact)}, error);
    if (!back || !(*back == value)) {
      return run.fail("round trip of " + describe(value) + " level " + std::to_string(level) +
                      " dict " + dict.bytes + " compact " + std::to_string(compact) + ": " +
                      (back ? describe(*back) : error));
    }
    ++report.round_trips;

    if (cold && !compact && run.expiry_phase) {
      const unsigned used = ZSTD_getDictID_fromFrame(frame->bytes.data(), frame->bytes.size());
      const auto i = static_cast<size_t>(index);
      if (t < kColdIdle) {
        if (used != dicts.cold_zstd_id[i]) {
          return run.fail("cold dictionary before replacement: frame names " +
                          std::to_string(used));
        }
        // Armed when this, the latest use before the idle stretch, came
        // after the last load that emptied the caches.
        report.armed = t > run.last_load.load() + 0.05;
      } else if (t >= kColdBack && run.now() < kLoaderBack) {
        ++report.expiry_probes;
        if (used == dicts.replacement_zstd_id[i]) ++report.expiry_seen;
      }
    }

    if (!cold && rng() % 3 == 0) {
      std::string store_error;
      if (!store.run({int_cell(index), value, dict, int_cell(compact), *frame}, store_error)) {
        return run.fail("store: " + store_error);
      }
      ++report.stored;
    }
    if (rng() % 8 == 0) {
      auto top = max_id.run({}, error);
      if (!top) return run.fail("max id: " + error);
      const auto highest = static_cast<uint64_t>(std::stoll(top->bytes));
      const auto from = static_cast<int64_t>(highest > 25 ? rng() % highest : 0);
      auto bad = cross.run({int_cell(from)}, error);
      if (!bad) return run.fail("cross check: " + error);
      if (bad->type == SQLITE_INTEGER && bad->bytes != "0") {
        return run.fail("stored rows from id " + std::to_string(from) +
                        " do not round-trip: " + bad->bytes);
      }
      ++report.cross_checked;
    }
  }
}

// Opens new connections and loads the extension into them, each load
// emptying both caches for everyone; each new connection does one round trip.
void loader(RunState& run, const std::string& path, const Dicts& dicts, int64_t& loads) {
  std::mt19937_64 rng(7);
  while (!run.stop.load()) {
    const double t = run.now();
    if (run.expiry_phase && t >= kLoaderQuiet && t < kLoaderBack) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    {
      Conn conn(path);
      run.last_load.store(run.now());
      if (!conn.ok()) return run.fail("loader: " + conn.open_error());
      ++loads;
      std::string error;
      const std::string id = std::to_string(dicts.hot[rng() % dicts.hot.size()]);
      auto back = conn.one(
          "select zstd_decompress(zstd_compress('ping', 7, " + id + ", 1), 1, " + id + ", 1)", {},
          error);
      if (!back || back->bytes != "ping") return run.fail("loader round trip: " + error);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
  }
}

TEST(Concurrency, ThreadsWithOwnConnectionsRoundTripWhileCachesEmptyAndExpire) {
  const double seconds = static_cast<double>(env_long("ROWPACK_CONCURRENCY_SECONDS", 25));
  const int threads = static_cast<int>(env_long("ROWPACK_CONCURRENCY_THREADS", 4));
  ScratchDir dir;
  const std::string path = dir.path("shared.db");

  // Dictionaries trained by the extension from three kinds of records.
  Dicts dicts;
  {
    Conn setup(path);
    ASSERT_TRUE(setup.ok()) << setup.open_error();
    ASSERT_EQ(setup.try_exec("pragma journal_mode=wal;"
                             "create table samples(grp text, v text);"
                             "create table stored(id integer primary key, worker int, original, "
                             "dict int, compact int, c blob);"),
              "");
    std::mt19937_64 rng(42);
    std::string error;
    auto add_samples = [&](const std::string& group, int flavour) {
      ASSERT_EQ(setup.try_exec("begin"), "");
      for (int i = 0; i < 300; ++i) {
        setup.column("insert into samples values (?1, ?2)",
                     {text_cell(group), text_cell(record_text(rng, 200 + rng() % 600, flavour))},
                     error);
        ASSERT_EQ(error, "");
      }
      ASSERT_EQ(setup.try_exec("commit"), "");
    };
    auto train_and_save = [&](const std::string& group, int flavour) -> int64_t {
      add_samples(group, flavour);
      auto id =
          setup.one("select zstd_train_dict_and_save(v, 4096, 300, ?1) from samples where grp = ?1",
                    {text_cell(group)}, error);
      EXPECT_TRUE(id && id->type == SQLITE_INTEGER) << group << ": " << error;
      return id ? std::stoll(id->bytes) : 0;
    };
    auto stored_zstd_id = [&](int64_t id) {
      auto bytes = setup.one("select dict from _zstd_dicts where id = ?1", {int_cell(id)}, error);
      return bytes ? ZDICT_getDictID(bytes->bytes.data(), bytes->bytes.size()) : 0u;
    };
    dicts.hot = {train_and_save("hot0", 0), train_and_save("hot1", 1)};
    for (int w = 0; w < threads; ++w) {
      dicts.cold.push_back(train_and_save("cold" + std::to_string(w), w % 3));
      dicts.cold_zstd_id.push_back(stored_zstd_id(dicts.cold.back()));
      const std::string alt = "alt" + std::to_string(w);
      add_samples(alt, (w + 1) % 3);
      auto bytes = setup.one("select zstd_train_dict(v, 4096, 300) from samples where grp = ?1",
                             {text_cell(alt)}, error);
      ASSERT_TRUE(bytes && bytes->type == SQLITE_BLOB) << error;
      dicts.replacement.push_back(bytes->bytes);
      dicts.replacement_zstd_id.push_back(
          ZDICT_getDictID(bytes->bytes.data(), bytes->bytes.size()));
      ASSERT_NE(dicts.replacement_zstd_id.back(), dicts.cold_zstd_id.back());
    }
    ASSERT_FALSE(testing::Test::HasFailure());
  }

  RunState run;
  run.expiry_phase = seconds >= kMinExpiryRun;
  std::vector<WorkerReport> reports(static_cast<size_t>(threads));
  int64_t loads = 0;
  std::vector<std::thread> pool;
  for (int w = 0; w < threads; ++w) {
    pool.emplace_back(worker, std::ref(run), std::cref(path), std::cref(dicts), w,
                      std::ref(reports[static_cast<size_t>(w)]));
  }
  std::thread load_thread(loader, std::ref(run), std::cref(path), std::cref(dicts),
                          std::ref(loads));

  // While the cold dictionaries are idle, replace their bytes by hand.
  Conn editor(path, /*load_extension=*/false);
  ASSERT_TRUE(editor.ok()) << editor.open_error();
  if (run.expiry_phase) {
    while (run.now() < kReplaceAt) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string error;
    for (size_t w = 0; w < dicts.cold.size(); ++w) {
      editor.column("update _zstd_dicts set dict = ?1 where id = ?2",
                    {blob_cell(dicts.replacement[w]), int_cell(dicts.cold[w])}, error);
      if (!error.empty()) run.fail("replace: " + error);
    }
  }
  while (run.now() < seconds && !run.stop.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lock(run.mutex);
    if (!run.failures.empty()) break;
  }
  run.stop.store(true);
  for (auto& t : pool) t.join();
  load_thread.join();

  for (const auto& f : run.failures) ADD_FAILURE() << f;

  // Everything the workers stored reads back through yet another connection.
  Conn check(path);
  ASSERT_TRUE(check.ok()) << check.open_error();
  std::string error;
  auto bad = check.one(
      "select count(*) - sum(original is zstd_decompress(c, typeof(original) = 'text', dict, "
      "compact)) from stored",
      {}, error);
  ASSERT_TRUE(bad) << error;
  EXPECT_EQ(bad->bytes, "0") << "stored rows that do not round-trip";

  int64_t round_trips = 0, stored = 0, cross = 0, armed = 0, probes = 0, seen = 0;
  for (const auto& r : reports) {
    EXPECT_GT(r.round_trips, 0);
    round_trips += r.round_trips;
    stored += r.stored;
    cross += r.cross_checked;
    if (r.armed && r.expiry_probes > 0) {
      ++armed;
      probes += r.expiry_probes;
      seen += r.expiry_seen;
      // The entry was idle for over 10 s and no load emptied the cache, so
      // every compression in the probe window must have reloaded it.
      EXPECT_EQ(r.expiry_seen, r.expiry_probes) << "an idle cache entry outlived its time to live";
    }
  }
  EXPECT_GE(loads, 3);
  if (run.expiry_phase) EXPECT_GT(armed, 0) << "no worker exercised expiry; machine too slow?";
  std::printf(
      "concurrency: %d threads, %.0f s, %lld round trips, %lld stored, %lld cross checks, "
      "%lld loads, expiry probes %lld (%lld saw the reloaded dictionary) on %lld threads\n",
      threads, seconds, static_cast<long long>(round_trips), static_cast<long long>(stored),
      static_cast<long long>(cross), static_cast<long long>(loads), static_cast<long long>(probes),
      static_cast<long long>(seen), static_cast<long long>(armed));
}

// Maintenance that compresses on helper threads, on several connections at
// once: two connections take turns maintaining one file while a third
// maintains another, a writer inserts and updates through each view and a
// reader compares each view with a plain copy of its rows, written in the
// same transactions. Every value must read back exactly, and every row must
// end up compressed.
TEST(Concurrency, MaintenanceOnHelperThreadsBesideWritersAndReaders) {
  ScratchDir dir;
  const std::vector<std::string> paths = {dir.path("a.db"), dir.path("b.db")};
  constexpr int kRows = 600;
  constexpr int kWrites = 150;
  for (size_t f = 0; f < paths.size(); ++f) {
    Conn setup(paths[f]);
    ASSERT_TRUE(setup.ok()) << setup.open_error();
    ASSERT_EQ(setup.try_exec("pragma journal_mode=wal;"
                             "create table docs(id integer primary key, kind text, body text);"
                             "create table expected(id integer primary key, body);"),
              "");
    std::mt19937_64 rng(100 + f);
    std::string error;
    ASSERT_EQ(setup.try_exec("begin"), "");
    for (int i = 0; i < kRows; ++i) {
      const Cell body = text_cell(record_text(rng, 300 + rng() % 1500, i % 3));
      setup.column("insert into docs values (?1, ?2, ?3)",
                   {int_cell(i + 1), text_cell("k" + std::to_string(i % 3)), body}, error);
      ASSERT_EQ(error, "");
      setup.column("insert into expected values (?1, ?2)", {int_cell(i + 1), body}, error);
      ASSERT_EQ(error, "");
    }
    ASSERT_EQ(setup.try_exec("commit"), "");
    // Small steps and a [nodict] share: many chunks, each with rows for
    // several groups, to hand out to the helpers.
    auto enabled = setup.one(
        "select zstd_enable_transparent(json_object('table', 'docs', 'column', 'body', "
        "'compression_level', 3, 'dict_chooser', 'case when id % 4 = 0 then ''[nodict]'' "
        "else kind end', 'min_dict_size_bytes_for_training', 1000, "
        "'incremental_compression_step_bytes', 30000))",
        {}, error);
    ASSERT_TRUE(enabled) << error;
  }

  RunState run;
  std::atomic<int> writers_left{static_cast<int>(paths.size())};
  auto maintainer = [&](const std::string& path, int threads, int64_t& calls) {
    Conn conn(path);
    if (!conn.ok()) return run.fail("maintainer open: " + conn.open_error());
    for (;;) {
      // The writers' last rows must be compressed too: only a call that
      // starts after they are done may end the loop.
      const bool writers_done = writers_left.load() == 0;
      std::string error = conn.try_exec("begin immediate");
      if (!error.empty()) return run.fail("maintainer begin: " + error);
      auto more =
          conn.one("select zstd_incremental_maintenance(0.1, 1, ?1)", {int_cell(threads)}, error);
      if (!more) {
        conn.try_exec("rollback");
        return run.fail("maintenance with " + std::to_string(threads) + " threads: " + error);
      }
      error = conn.try_exec("commit");
      if (!error.empty()) return run.fail("maintainer commit: " + error);
      ++calls;
      if (more->bytes == "0" && writers_done) return;
      if (run.stop.load()) return;
      // As the README advises: pause between calls, which lets the writers in.
      std::this_thread::sleep_for(std::chrono::milliseconds(more->bytes == "0" ? 20 : 2));
    }
  };
  auto writer = [&](const std::string& path, uint64_t seed) {
    Conn conn(path);
    std::mt19937_64 rng(seed);
    std::string error;
    for (int i = 0; conn.ok() && i < kWrites && error.empty() && !run.stop.load(); ++i) {
      const Cell body = text_cell(record_text(rng, 200 + rng() % 1500, static_cast<int>(i % 3)));
      error = conn.try_exec("begin immediate");
      if (!error.empty()) break;
      if (i % 3 == 2) {  // an update of a row that may be compressed already
        const Cell id = int_cell(static_cast<int64_t>(1 + rng() % kRows));
        conn.column("update docs set body = ?2 where id = ?1", {id, body}, error);
        if (error.empty()) {
          conn.column("update expected set body = ?2 where id = ?1", {id, body}, error);
        }
      } else {
        const Cell id = int_cell(kRows + 1 + i);
        conn.column("insert into docs values (?1, ?2, ?3)",
                    {id, text_cell("k" + std::to_string(i % 3)), body}, error);
        if (error.empty()) conn.column("insert into expected values (?1, ?2)", {id, body}, error);
      }
      const std::string end = conn.try_exec(error.empty() ? "commit" : "rollback");
      if (error.empty()) error = end;
    }
    if (!conn.ok()) run.fail("writer open: " + conn.open_error());
    if (!error.empty()) run.fail("writer: " + error);
    --writers_left;
  };
  std::atomic<int64_t> comparisons{0};
  auto reader = [&](const std::string& path) {
    Conn conn(path);
    if (!conn.ok()) return run.fail("reader open: " + conn.open_error());
    while (writers_left.load() > 0 && !run.stop.load()) {
      std::string error;
      auto differing = conn.one(
          "select count(*) from docs join expected using (id) "
          "where docs.body is not expected.body",
          {}, error);
      if (!differing) return run.fail("reader: " + error);
      if (differing->bytes != "0") return run.fail(differing->bytes + " rows differ in " + path);
      ++comparisons;
    }
  };

  std::vector<int64_t> calls(3);
  std::vector<std::thread> pool;
  pool.emplace_back(maintainer, std::cref(paths[0]), 2, std::ref(calls[0]));
  pool.emplace_back(maintainer, std::cref(paths[0]), 4, std::ref(calls[1]));
  pool.emplace_back(maintainer, std::cref(paths[1]), 3, std::ref(calls[2]));
  pool.emplace_back(writer, std::cref(paths[0]), 1);
  pool.emplace_back(writer, std::cref(paths[1]), 2);
  pool.emplace_back(reader, std::cref(paths[0]));
  pool.emplace_back(reader, std::cref(paths[1]));
  // A bound on a stuck run, far above what it takes under the sanitizer.
  std::thread watchdog([&] {
    while (!run.stop.load() && run.now() < 600) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!run.stop.load()) run.fail("the run did not end within 600 s");
    run.stop.store(true);
  });
  for (auto& t : pool) t.join();
  run.stop.store(true);
  watchdog.join();
  for (const auto& f : run.failures) ADD_FAILURE() << f;

  for (const auto& path : paths) {
    Conn check(path);
    ASSERT_TRUE(check.ok()) << check.open_error();
    std::string error;
    const auto figures = check.rows(
        "select (select count(*) from docs), "
        "(select count(*) from docs join expected using (id) "
        "where docs.body is expected.body), "
        "(select count(*) from _docs_zstd where _body_dict is null), "
        "(select count(*) from _docs_zstd where typeof(body) = 'blob')",
        error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(figures.size(), 1u);
    const int64_t rows = std::stoll(figures[0][0].bytes);
    EXPECT_EQ(rows, kRows + kWrites - kWrites / 3) << path;
    EXPECT_EQ(figures[0][1].bytes, figures[0][0].bytes) << path << ": rows that differ";
    EXPECT_EQ(figures[0][2].bytes, "0") << path << ": rows left uncompressed";
    EXPECT_EQ(figures[0][3].bytes, figures[0][0].bytes) << path << ": rows not stored compressed";
    auto integrity = check.one("pragma integrity_check", {}, error);
    ASSERT_TRUE(integrity) << error;
    EXPECT_EQ(integrity->bytes, "ok") << path;
  }
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_GT(calls[i], 0) << "maintainer " << i;
  EXPECT_GT(comparisons, 0);
  std::printf("maintenance on helper threads: %lld, %lld and %lld calls, %lld comparisons\n",
              static_cast<long long>(calls[0]), static_cast<long long>(calls[1]),
              static_cast<long long>(calls[2]), static_cast<long long>(comparisons.load()));
}

}  // namespace
}  // namespace rowpack_test

// Incremental maintenance against a plain libzstd loop doing the same work,
// and against itself with more groups or more threads.
//
// Rows: package-index stanzas from the apt lists of this machine (Debian
// changelogs when there are none), in a table whose groups interleave: row
// id i belongs to group i mod G. Every iteration puts the rows back
// uncompressed into the backing table (untimed) and times
// `select zstd_incremental_maintenance(NULL, 1, threads)`:
//   - Maintenance/level/groups/threads: the groups' dictionaries are in place
//     (trained by an untimed first run);
//   - Training/level/groups: the dictionaries are dropped first, so the time
//     includes training them;
//   - Raw/level/groups: a loop that compresses the same values from memory
//     with the same dictionaries, level and compact frame parameters, a
//     reused context per dictionary (preparing the dictionaries included).
// Repetitions run interleaved in random order; the closing table gives the
// ratios of the medians:
//   - level 3, 8 groups, dictionaries in place: maintenance vs raw throughput;
//   - level 3, training included: time with 32 groups vs 1 group;
//   - level 19: throughput with 2 threads vs 1.
//
// ROWPACK_BENCH_ROWS: rows (default 63440, the stanzas of the main list);
// ROWPACK_BENCH_ROWS_L19: rows of the level-19 runs (default 6000);
// ROWPACK_BENCH_REPS: repetitions (default 5).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <glob.h>
#include <sqlite3.h>

// The magicless frame format belongs to zstd's advanced interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string command_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string out;
  char buffer[1 << 16];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) out.append(buffer, n);
  return out;
}

std::vector<std::string> paths(const char* pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (glob(pattern, 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}

// Appends the blank-line separated records of `text` until `rows` are there.
void split_records(const std::string& text, size_t rows, std::vector<std::string>& out) {
  size_t start = 0;
  while (out.size() < rows && start < text.size()) {
    size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start + 1));
    start = end + 2;
  }
}

std::vector<std::string> load_corpus(size_t rows) {
  std::vector<std::string> out;
  // The main list first: the largest, and the same on every machine of a release.
  std::vector<std::string> lists =
      paths("/var/lib/apt/lists/*_dists_*_main_binary-amd64_Packages*");
  for (const std::string& file : paths("/var/lib/apt/lists/*_Packages*")) {
    if (std::find(lists.begin(), lists.end(), file) == lists.end()) lists.push_back(file);
  }
  std::sort(lists.begin(), lists.end(), [](const std::string& a, const std::string& b) {
    return (a.find("_dists_bookworm_main") == std::string::npos) <
           (b.find("_dists_bookworm_main") == std::string::npos);
  });
  for (const std::string& file : lists) {
    const std::string quoted = "'" + file + "'";
    std::string text =
        command_output("/usr/lib/apt/apt-helper cat-file " + quoted + " 2>/dev/null");
    split_records(text, rows, out);
    if (out.size() >= rows) return out;
  }
  for (const std::string& file : paths("/usr/share/doc/*/changelog.Debian.gz")) {
    split_records(command_output("gzip -dc '" + file + "' 2>/dev/null"), rows, out);
    if (out.size() >= rows) break;
  }
  return out;
}

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
  }
}

void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string message = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(fmt::format("{}: {}", sql.substr(0, 80), message));
  }
}

int64_t query_int(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), "prepare");
  int rc = sqlite3_step(stmt);
  int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
  std::string error = rc == SQLITE_ROW ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  if (!error.empty()) throw std::runtime_error(fmt::format("{}: {}", sql.substr(0, 80), error));
  return v;
}

size_t env_size(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::strtoul(v, nullptr, 10) : fallback;
}

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> rows = load_corpus(env_size("ROWPACK_BENCH_ROWS", 63440));
  return rows;
}

size_t rows_for(int level) {
  return level >= 19 ? std::min(corpus().size(), env_size("ROWPACK_BENCH_ROWS_L19", 6000))
                     : corpus().size();
}

std::string group_key(size_t id, int groups) { return fmt::format("g{}", id % groups); }

// One database per (level, groups): the rows in src, the enabled table pkgs
// and, after the first maintenance run, one dictionary per group.
struct Setup {
  sqlite3* db = nullptr;
  size_t rows = 0;
  size_t bytes = 0;
  std::map<std::string, std::string> dicts;  // by group key
};

void reset_rows(const Setup& s, bool drop_dicts) {
  exec(s.db,
       "delete from _pkgs_zstd; insert into _pkgs_zstd (id, body, _body_dict) "
       "select id, body, null from src");
  if (drop_dicts) exec(s.db, "delete from _zstd_dicts where id > 0");
}

Setup& setup_for(int level, int groups) {
  static std::map<std::pair<int, int>, Setup> setups;
  auto it = setups.find({level, groups});
  if (it != setups.end()) return it->second;
  Setup s;
  s.rows = rows_for(level);
  check(nullptr, sqlite3_open(":memory:", &s.db), "open");
  sqlite3_enable_load_extension(s.db, 1);
  char* err = nullptr;
  if (sqlite3_load_extension(s.db, ROWPACK_EXTENSION_PATH, nullptr, &err) != SQLITE_OK) {
    throw std::runtime_error(fmt::format("load: {}", err ? err : "?"));
  }
  exec(s.db,
       "create table src (id integer primary key, body text);"
       "create table pkgs (id integer primary key, body text);");
  exec(s.db, "begin");
  sqlite3_stmt* insert = nullptr;
  check(s.db, sqlite3_prepare_v2(s.db, "insert into src (body) values (?)", -1, &insert, nullptr),
        "prepare");
  for (size_t i = 0; i < s.rows; ++i) {
    const std::string& r = corpus()[i];
    s.bytes += r.size();
    sqlite3_bind_text(insert, 1, r.data(), static_cast<int>(r.size()), SQLITE_STATIC);
    check(s.db, sqlite3_step(insert), "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(s.db, "commit");
  exec(s.db, fmt::format("select zstd_enable_transparent('{{\"table\": \"pkgs\", \"column\": "
                         "\"body\", \"compression_level\": {}, \"dict_chooser\": \"''g'' || "
                         "(id % {})\"}}')",
                         level, groups));
  reset_rows(s, false);
  // Trains the groups' dictionaries as maintenance does.
  if (query_int(s.db, "select zstd_incremental_maintenance(NULL, 1)") != 0) {
    throw std::runtime_error("maintenance left work pending");
  }
  sqlite3_stmt* read = nullptr;
  check(s.db,
        sqlite3_prepare_v2(s.db, "select chooser_key, dict from _zstd_dicts where id > 0", -1,
                           &read, nullptr),
        "prepare");
  while (sqlite3_step(read) == SQLITE_ROW) {
    s.dicts[reinterpret_cast<const char*>(sqlite3_column_text(read, 0))].assign(
        static_cast<const char*>(sqlite3_column_blob(read, 1)),
        static_cast<size_t>(sqlite3_column_bytes(read, 1)));
  }
  sqlite3_finalize(read);
  if (s.dicts.size() != static_cast<size_t>(groups)) {
    throw std::runtime_error(fmt::format("{} dictionaries for {} groups", s.dicts.size(), groups));
  }
  return setups.emplace(std::make_pair(level, groups), std::move(s)).first->second;
}

// Seconds of every repetition, by (name, level, groups, threads).
using Key = std::tuple<std::string, int, int, int>;
std::map<Key, std::vector<double>> g_times;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void set_counters(benchmark::State& state, const Setup& s) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.rows));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

// Arguments: level, groups, threads, training (1: dictionaries dropped first).
void BM_Maintenance(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const int groups = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const bool training = state.range(3) != 0;
  Setup& s = setup_for(level, groups);
  const std::string call =
      threads == 1 ? "select zstd_incremental_maintenance(NULL, 1)"
                   : fmt::format("select zstd_incremental_maintenance(NULL, 1, {})", threads);
  for (auto _ : state) {
    reset_rows(s, training);
    const auto start = Clock::now();
    int64_t result = 0;
    try {
      result = query_int(s.db, call);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    g_times[{training ? "training" : "maintenance", level, groups, threads}].push_back(secs);
    if (result != 0) state.SkipWithError("maintenance left work pending");
  }
  if (query_int(s.db, "select count(*) from _pkgs_zstd where _body_dict is null") != 0) {
    state.SkipWithError("rows were left uncompressed");
  }
  state.counters["ratio"] =
      static_cast<double>(s.bytes) /
      static_cast<double>(query_int(s.db, "select sum(length(body)) from _pkgs_zstd"));
  set_counters(state, s);
}

void check_zstd(size_t code) {
  if (ZSTD_isError(code)) throw std::runtime_error(ZSTD_getErrorName(code));
}

void BM_Raw(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const int groups = static_cast<int>(state.range(1));
  Setup& s = setup_for(level, groups);
  size_t out_bytes = 0;
  std::vector<char> out;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Parameters and dictionary persist across frames: only the size is per row.
    std::vector<ZSTD_CDict*> cdicts;
    std::vector<ZSTD_CCtx*> cctxs;
    for (int g = 0; g < groups; ++g) {
      const std::string& dict = s.dicts.at(fmt::format("g{}", g));
      cdicts.push_back(ZSTD_createCDict(dict.data(), dict.size(), level));
      ZSTD_CCtx* cctx = ZSTD_createCCtx();
      check_zstd(ZSTD_CCtx_refCDict(cctx, cdicts.back()));
      check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0));
      check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0));
      check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0));
      check_zstd(ZSTD_CCtx_setParameter(cctx, ZSTD_c_format, ZSTD_f_zstd1_magicless));
      cctxs.push_back(cctx);
    }
    out_bytes = 0;
    for (size_t i = 0; i < s.rows; ++i) {
      const std::string& row = corpus()[i];
      ZSTD_CCtx* cctx = cctxs[(i + 1) % static_cast<size_t>(groups)];  // row id i + 1
      check_zstd(ZSTD_CCtx_setPledgedSrcSize(cctx, row.size()));
      out.resize(ZSTD_compressBound(row.size()));
      const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), row.data(), row.size());
      check_zstd(n);
      out_bytes += n;
      benchmark::DoNotOptimize(out.data());
    }
    for (ZSTD_CCtx* c : cctxs) ZSTD_freeCCtx(c);
    for (ZSTD_CDict* d : cdicts) ZSTD_freeCDict(d);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    g_times[{"raw", level, groups, 1}].push_back(secs);
  }
  state.counters["ratio"] = static_cast<double>(s.bytes) / static_cast<double>(out_bytes);
  set_counters(state, s);
}

void configure(benchmark::internal::Benchmark* b) {
  b->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->Repetitions(static_cast<int>(env_size("ROWPACK_BENCH_REPS", 5)))
      ->ReportAggregatesOnly(false);
}

BENCHMARK(BM_Raw)->Args({3, 8})->Apply(configure);
BENCHMARK(BM_Maintenance)->Args({3, 8, 1, 0})->Apply(configure);
BENCHMARK(BM_Maintenance)->Args({3, 1, 1, 1})->Args({3, 32, 1, 1})->Apply(configure);
BENCHMARK(BM_Maintenance)->Args({19, 1, 1, 0})->Args({19, 1, 2, 0})->Apply(configure);

}  // namespace

int main(int argc, char** argv) {
  // Warnings about the in-memory database's settings would only add noise.
  setenv("ROWPACK_LOG", "error", 0);
  // Repetitions interleave in random order unless told otherwise, so that a
  // busy spell of the machine does not fall on one benchmark alone.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  const auto& rows = corpus();
  size_t bytes = 0;
  for (const auto& r : rows) bytes += r.size();
  fmt::print("corpus: {} rows, {:.2f} MB, {:.0f} bytes per row\n", rows.size(), bytes / 1e6,
             rows.empty() ? 0.0 : static_cast<double>(bytes) / static_cast<double>(rows.size()));
  if (rows.empty()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const auto med = [](const Key& key) {
    auto it = g_times.find(key);
    return it == g_times.end() ? 0.0 : median(it->second);
  };
  const auto spread = [](const Key& key) {
    auto it = g_times.find(key);
    if (it == g_times.end() || it->second.empty()) return 0.0;
    const auto [lo, hi] = std::minmax_element(it->second.begin(), it->second.end());
    return (*hi - *lo) / median(it->second);
  };
  fmt::print("\nmedians ((max - min) / median in brackets)\n");
  for (const auto& [key, times] : g_times) {
    const auto& [name, level, groups, threads] = key;
    const double rows_n = static_cast<double>(rows_for(level));
    fmt::print(
        "{:>12} level {:>2} groups {:>2} threads {}: {:>9.1f} ms  {:>9.0f} rows/s  [{:.2f}]\n",
        name, level, groups, threads, med(key) * 1e3, rows_n / med(key), spread(key));
  }
  const auto ratio = [&](const char* label, const Key& num, const Key& den, const char* goal) {
    const double n = med(num);
    const double d = med(den);
    if (n > 0 && d > 0) fmt::print("{:<62} {:>6.2f}   goal {}\n", label, n / d, goal);
  };
  fmt::print("\nratios of medians\n");
  ratio("level 3, 8 groups, dictionaries in place: maintenance / raw", {"raw", 3, 8, 1},
        {"maintenance", 3, 8, 1}, ">= 0.6");
  ratio("level 3, training included: time 32 groups / 1 group", {"training", 3, 32, 1},
        {"training", 3, 1, 1}, "<= 1.15");
  ratio("level 19: throughput 2 threads / 1 thread", {"maintenance", 19, 1, 1},
        {"maintenance", 19, 1, 2}, ">= 1.7");
  return 0;
}

// Incremental maintenance against a plain libzstd loop doing the same work.
//
// Rows: package-index stanzas from the apt lists of this machine (Debian
// changelogs when there are none). For each level, a dictionary is trained
// once for the rows' group; then every iteration
//   - Maintenance: puts the rows back uncompressed into the backing table and
//     times `select zstd_incremental_maintenance(NULL, 1)`, which compresses
//     them in chunk updates with that dictionary;
//   - Raw: times a loop that compresses the same values from memory with the
//     same dictionary, level and compact frame parameters.
// The closing table gives the maintenance/raw throughput ratio per level.
//
// ROWPACK_BENCH_ROWS sets the number of rows (default 10000).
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
  for (const std::string& file : paths("/var/lib/apt/lists/*_Packages*")) {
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

// One database per level: the rows, their enabled table and the dictionary.
struct Setup {
  sqlite3* db = nullptr;
  std::string dict;
  const std::vector<std::string>* rows = nullptr;
  size_t bytes = 0;
};

const std::vector<std::string>& corpus() {
  static const std::vector<std::string> rows = [] {
    const char* env = std::getenv("ROWPACK_BENCH_ROWS");
    return load_corpus(env ? std::strtoul(env, nullptr, 10) : 10000);
  }();
  return rows;
}

Setup& setup_for(int level) {
  static std::map<int, Setup> setups;
  auto it = setups.find(level);
  if (it != setups.end()) return it->second;
  Setup s;
  s.rows = &corpus();
  for (const auto& r : *s.rows) s.bytes += r.size();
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
  for (const auto& r : *s.rows) {
    sqlite3_bind_text(insert, 1, r.data(), static_cast<int>(r.size()), SQLITE_STATIC);
    check(s.db, sqlite3_step(insert), "insert");
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec(s.db, "commit");
  exec(s.db, fmt::format("select zstd_enable_transparent('{{\"table\": \"pkgs\", \"column\": "
                         "\"body\", \"compression_level\": {}, \"dict_chooser\": \"''pkgs''\"}}')",
                         level));
  // The dictionary maintenance itself would train: 1% of the bytes, from
  // 100 samples per dictionary byte's worth of average rows.
  const size_t dict_size = s.bytes / 100;
  const size_t samples = dict_size * 100 / (s.bytes / s.rows->size());
  exec(s.db, fmt::format("select zstd_train_dict_and_save(body, {}, {}, 'pkgs') from src",
                         dict_size, samples));
  sqlite3_stmt* read = nullptr;
  check(s.db,
        sqlite3_prepare_v2(s.db, "select dict from _zstd_dicts where chooser_key = 'pkgs'", -1,
                           &read, nullptr),
        "prepare");
  check(s.db, sqlite3_step(read), "read dict");
  s.dict.assign(static_cast<const char*>(sqlite3_column_blob(read, 0)),
                static_cast<size_t>(sqlite3_column_bytes(read, 0)));
  sqlite3_finalize(read);
  return setups.emplace(level, std::move(s)).first->second;
}

// Seconds per iteration, best of the run, by (name, level).
std::map<std::pair<std::string, int>, double> g_best;

void record(const std::string& name, int level, double secs) {
  auto [it, fresh] = g_best.emplace(std::make_pair(name, level), secs);
  if (!fresh) it->second = std::min(it->second, secs);
}

void set_counters(benchmark::State& state, const Setup& s) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.rows->size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.bytes));
}

void BM_Maintenance(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  Setup& s = setup_for(level);
  for (auto _ : state) {
    exec(s.db,
         "delete from _pkgs_zstd; insert into _pkgs_zstd (id, body, _body_dict) "
         "select id, body, null from src");
    const auto start = Clock::now();
    const int64_t result = query_int(s.db, "select zstd_incremental_maintenance(NULL, 1)");
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    record("maintenance", level, secs);
    if (result != 0) state.SkipWithError("maintenance left work pending");
  }
  const int64_t compressed = query_int(s.db,
                                       "select count(*) from _pkgs_zstd where _body_dict = "
                                       "(select id from _zstd_dicts where chooser_key = 'pkgs')");
  if (compressed != static_cast<int64_t>(s.rows->size())) {
    state.SkipWithError("not every row was compressed with the dictionary");
  }
  state.counters["ratio"] =
      static_cast<double>(s.bytes) /
      static_cast<double>(query_int(s.db, "select sum(length(body)) from _pkgs_zstd"));
  set_counters(state, s);
}

void BM_Raw(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  Setup& s = setup_for(level);
  size_t out_bytes = 0;
  std::vector<char> out;
  for (auto _ : state) {
    const auto start = Clock::now();
    ZSTD_CDict* cdict = ZSTD_createCDict(s.dict.data(), s.dict.size(), level);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    out_bytes = 0;
    // Parameters and dictionary persist across frames: only the size is per row.
    ZSTD_CCtx_refCDict(cctx, cdict);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_format, ZSTD_f_zstd1_magicless);
    for (const std::string& row : *s.rows) {
      ZSTD_CCtx_setPledgedSrcSize(cctx, row.size());
      out.resize(ZSTD_compressBound(row.size()));
      const size_t n = ZSTD_compress2(cctx, out.data(), out.size(), row.data(), row.size());
      if (ZSTD_isError(n)) {
        state.SkipWithError(ZSTD_getErrorName(n));
        break;
      }
      out_bytes += n;
      benchmark::DoNotOptimize(out.data());
    }
    ZSTD_freeCCtx(cctx);
    ZSTD_freeCDict(cdict);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(secs);
    record("raw", level, secs);
  }
  state.counters["ratio"] = static_cast<double>(s.bytes) / static_cast<double>(out_bytes);
  set_counters(state, s);
}

BENCHMARK(BM_Raw)->Arg(3)->Arg(19)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_Maintenance)
    ->Arg(3)
    ->Arg(19)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  // Warnings about the in-memory database's settings would only add noise.
  setenv("ROWPACK_LOG", "error", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const auto& rows = corpus();
  size_t bytes = 0;
  for (const auto& r : rows) bytes += r.size();
  fmt::print("corpus: {} rows, {:.2f} MB, {:.0f} bytes per row\n", rows.size(), bytes / 1e6,
             rows.empty() ? 0.0 : static_cast<double>(bytes) / static_cast<double>(rows.size()));
  if (rows.empty()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  fmt::print("\n{:>6} {:>16} {:>12} {:>16} {:>12} {:>18}\n", "level", "maint rows/s", "maint MB/s",
             "raw rows/s", "raw MB/s", "maintenance/raw");
  for (int level : {3, 19}) {
    auto m = g_best.find({"maintenance", level});
    auto r = g_best.find({"raw", level});
    if (m == g_best.end() || r == g_best.end()) continue;
    fmt::print("{:>6} {:>16.0f} {:>12.2f} {:>16.0f} {:>12.2f} {:>18.2f}\n", level,
               static_cast<double>(rows.size()) / m->second, bytes / 1e6 / m->second,
               static_cast<double>(rows.size()) / r->second, bytes / 1e6 / r->second,
               r->second / m->second);
  }
  return 0;
}

// The yardstick for maintenance throughput in bench/compare.sh: a plain
// libzstd loop that compresses, from memory, the same values with the same
// level, the same dictionaries and the same compact frame parameters as
// maintenance does inside SQLite.
//
//   raw_zstd_loop [--attach NAME=PATH] --level N [--repeats R] DB SQL
//
// SQL (run on DB, after attaching PATH as NAME) yields one row per value:
// (value, dictionary id). An id of 1 or more names a row of DB's
// _zstd_dicts; anything else (-1, NULL) means no dictionary. The values are
// read into memory first; only the compression loop is timed, preparing each
// dictionary once per pass included, as the extension's cache does.
//
// Prints one line: rows bytes compressed_bytes best_real_seconds best_cpu_seconds
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_c_format / ZSTD_f_zstd1_magicless
#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Row {
  std::string value;
  int64_t dict_id;  // <= 0: no dictionary
};

struct Args {
  std::string attach_name, attach_path, db, sql;
  int level = 3;
  int repeats = 3;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: raw_zstd_loop [--attach NAME=PATH] --level N [--repeats R] DB SQL\n");
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--attach" || arg == "--level" || arg == "--repeats") && i + 1 >= argc) usage();
    if (arg == "--attach") {
      std::string spec = argv[++i];
      size_t eq = spec.find('=');
      if (eq == std::string::npos) usage();
      a.attach_name = spec.substr(0, eq);
      a.attach_path = spec.substr(eq + 1);
    } else if (arg == "--level") {
      a.level = std::atoi(argv[++i]);
    } else if (arg == "--repeats") {
      a.repeats = std::max(1, std::atoi(argv[++i]));
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 2) usage();
  a.db = positional[0];
  a.sql = positional[1];
  return a;
}

class Db {
 public:
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      fail("open " + path);
    }
  }
  ~Db() { sqlite3_close_v2(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void attach(const std::string& name, const std::string& path) {
    sqlite3_stmt* st = prepare("attach database ?1 as \"" + name + "\"");
    sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) fail("attach " + path);
  }

  std::vector<Row> rows(const std::string& sql) {
    sqlite3_stmt* st = prepare(sql);
    std::vector<Row> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const char* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
      const int n = sqlite3_column_bytes(st, 0);
      out.push_back(
          {std::string(p ? p : "", static_cast<size_t>(n)),
           sqlite3_column_type(st, 1) == SQLITE_INTEGER ? sqlite3_column_int64(st, 1) : -1});
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) fail(sql);
    return out;
  }

  std::string dict(int64_t id) {
    sqlite3_stmt* st = prepare("select dict from _zstd_dicts where id = ?1");
    sqlite3_bind_int64(st, 1, id);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      const char* p = static_cast<const char*>(sqlite3_column_blob(st, 0));
      out.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    if (out.empty()) throw std::runtime_error("no dictionary with id " + std::to_string(id));
    return out;
  }

 private:
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) fail(sql);
    return st;
  }
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + sqlite3_errmsg(db_));
  }

  sqlite3* db_ = nullptr;
};

void check(size_t code) {
  if (ZSTD_isError(code)) throw std::runtime_error(ZSTD_getErrorName(code));
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One pass: a context per dictionary, with the parameters set once, as a
// program written for this job alone would keep them. Returns the output size.
size_t compress_all(const std::vector<Row>& rows, const std::map<int64_t, std::string>& dicts,
                    int level) {
  std::map<int64_t, ZSTD_CDict*> cdicts;
  std::map<int64_t, ZSTD_CCtx*> cctxs;
  auto context_for = [&](int64_t id) {
    auto it = cctxs.find(id);
    if (it != cctxs.end()) return it->second;
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    if (id > 0) {
      ZSTD_CDict* cdict = ZSTD_createCDict(dicts.at(id).data(), dicts.at(id).size(), level);
      cdicts[id] = cdict;
      check(ZSTD_CCtx_refCDict(cctx, cdict));
    } else {
      check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level));
    }
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 0));
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0));
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_dictIDFlag, 0));
    check(ZSTD_CCtx_setParameter(cctx, ZSTD_c_format, ZSTD_f_zstd1_magicless));
    cctxs[id] = cctx;
    return cctx;
  };
  std::vector<char> out;
  size_t total = 0;
  for (const Row& row : rows) {
    ZSTD_CCtx* cctx = context_for(row.dict_id > 0 ? row.dict_id : -1);
    check(ZSTD_CCtx_setPledgedSrcSize(cctx, row.value.size()));
    out.resize(ZSTD_compressBound(row.value.size()));
    const size_t n =
        ZSTD_compress2(cctx, out.data(), out.size(), row.value.data(), row.value.size());
    check(n);
    total += n;
  }
  for (auto& [id, cctx] : cctxs) ZSTD_freeCCtx(cctx);
  for (auto& [id, cdict] : cdicts) ZSTD_freeCDict(cdict);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  try {
    Db db(args.db);
    if (!args.attach_name.empty()) db.attach(args.attach_name, args.attach_path);
    const std::vector<Row> rows = db.rows(args.sql);
    std::map<int64_t, std::string> dicts;
    size_t bytes = 0;
    for (const Row& r : rows) {
      bytes += r.value.size();
      if (r.dict_id > 0 && !dicts.count(r.dict_id)) dicts[r.dict_id] = db.dict(r.dict_id);
    }
    double best_real = std::numeric_limits<double>::infinity();
    double best_cpu = best_real;
    size_t compressed = 0;
    for (int i = 0; i < args.repeats; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = cpu_seconds();
      compressed = compress_all(rows, dicts, args.level);
      best_cpu = std::min(best_cpu, cpu_seconds() - cpu_start);
      best_real =
          std::min(best_real,
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::printf("%zu %zu %zu %.6f %.6f\n", rows.size(), bytes, compressed, best_real, best_cpu);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "raw_zstd_loop: %s\n", e.what());
    return 1;
  }
  return 0;
}

// The rowpack command: enables and runs transparent compression on a user's
// database through the extension's own SQL functions, as any host would.
#include <sqlite3.h>
#include <unistd.h>
#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "messages.h"
#include "options.h"
#include "rules/config.h"
#include "rules/maintenance_math.h"
#include "rules/names.h"
#include "rules/sql_text.h"

#ifndef ROWPACK_VERSION
#define ROWPACK_VERSION "unknown"
#endif

namespace rowpack::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitWorkRemains = 10;

// Between two slices the write lock is free for this long at least. A
// connection waiting for it in SQLite's busy handler retries at least every
// 100 ms, so it gets its turn in the gap instead of waiting for the next
// one, and the one after, until its busy timeout runs out.
constexpr std::chrono::milliseconds kGapBetweenSlices{150};

// The same gap after the command's other writes (enabling, a dictionary's
// save): in rollback-journal mode a reader holds off another connection's
// commit, so a read that followed a write at once would make a writer that
// waited for the write wait for the read as well.
void let_writers_in() { std::this_thread::sleep_for(kGapBetweenSlices); }

// A slice ends after the chunk during which its time limit ran out, so a
// chunk is the least time it holds the write lock (besides training). The
// configuration's default (1.67 MB) takes about a second at level 19; a
// third of it keeps an application's writes from waiting that long, at the
// cost of a few more, equally cheap, chunk statements.
constexpr int64_t kChunkBytes = 500000;

// The configuration's training defaults, which decide whether a column
// holds enough data for a dictionary.
const rowpack::TransparentCompressConfig kDefaults{};
const int64_t kDefaultMinDictBytes = kDefaults.min_dict_size_bytes_for_training;
const float kDefaultDictSizeRatio = kDefaults.dict_size_ratio;
const float kDefaultSamplesRatio = kDefaults.train_dict_samples_ratio;

struct Failure {
  std::string message;
  bool busy = false;  // another connection held a lock for longer than the busy timeout
};

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

#if defined(_WIN32)
constexpr const char* kExtensionFile = "rowpack.dll";
#else
constexpr const char* kExtensionFile = "librowpack.so";
#endif

fs::path executable_dir() {
#if defined(_WIN32)
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  return n == 0 || n == MAX_PATH ? fs::path(".") : fs::path(self).parent_path();
#else
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(".") : self.parent_path();
#endif
}

// ROWPACK_EXTENSION when set; otherwise beside the program (the build tree,
// and Windows installs, where DLLs live beside programs), then in the lib
// directory of the prefix the program is installed in.
std::string extension_path() {
  if (const char* env = std::getenv("ROWPACK_EXTENSION"); env != nullptr && *env != '\0') {
    return env;
  }
  const fs::path dir = executable_dir();
  const fs::path candidates[] = {dir / kExtensionFile, dir.parent_path() / "lib" / kExtensionFile};
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  throw Failure{std::string("cannot find the rowpack extension: no ") + kExtensionFile + " in " +
                candidates[0].parent_path().string() + " or " +
                candidates[1].parent_path().lexically_normal().string() +
                "; set ROWPACK_EXTENSION to the library's path"};
}

bool is_busy_message(const std::string& message) {
  return message.find("database is locked") != std::string::npos;
}

class Database {
 public:
  Database(const std::string& path, int busy_timeout_ms) {
    if (!fs::exists(path)) throw Failure{"no such database file: " + path};
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    db_.reset(raw);
    if (rc != SQLITE_OK) throw Failure{"cannot open " + path + ": " + sqlite3_errmsg(raw)};
    sqlite3_busy_timeout(raw, busy_timeout_ms);
    // Only this connection may load extensions, and only through the C API.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    char* err = nullptr;
    std::string ext = extension_path();
    if (sqlite3_load_extension(raw, ext.c_str(), "sqlite3_rowpack_init", &err) != SQLITE_OK) {
      std::string msg = err ? informative_error(err) : "unknown error";
      sqlite3_free(err);
      throw Failure{"cannot load the rowpack extension from " + ext + ": " + msg};
    }
    // Probe: a file that is not a database fails here, not halfway through.
    query("select count(*) from sqlite_master");
  }

  sqlite3* get() const { return db_.get(); }

  using Row = std::vector<std::optional<std::string>>;

  std::vector<Row> query(const std::string& sql, const std::vector<std::string>& params = {}) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) fail();
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw);
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(raw, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(raw); ++c) {
        const unsigned char* t = sqlite3_column_text(raw, c);
        row.push_back(t ? std::optional<std::string>(reinterpret_cast<const char*>(t))
                        : std::nullopt);
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) fail();
    return rows;
  }

  std::string scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto rows = query(sql, params);
    if (rows.empty() || rows[0].empty() || !rows[0][0]) return "";
    return *rows[0][0];
  }

  void exec(const std::string& sql) { query(sql); }

  // "table", "view" or "" for no such object. Exact names, as the
  // extension looks them up.
  std::string object_type(const std::string& name) {
    return scalar("select type from sqlite_master where name = ?1 and type in ('table', 'view')",
                  {name});
  }

  int64_t total_changes() const { return sqlite3_total_changes64(db_.get()); }

 private:
  [[noreturn]] void fail() const {
    const std::string message = sqlite3_errmsg(db_.get());
    const bool busy =
        (sqlite3_extended_errcode(db_.get()) & 0xff) == SQLITE_BUSY || is_busy_message(message);
    throw Failure{informative_error(message), busy};
  }

  std::unique_ptr<sqlite3, DbCloser> db_;
};

// A write transaction taken at its start: BEGIN IMMEDIATE waits (within the
// busy timeout) for the write lock, where a deferred transaction that reads
// first would fail when it upgrades to a write while another connection
// writes (SQLITE_BUSY_SNAPSHOT in WAL mode, deadlock avoidance in rollback
// mode). Rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(Database& db) : db_(db) { db_.exec("begin immediate"); }
  ~WriteTransaction() {
    if (open_) sqlite3_exec(db_.get(), "rollback", nullptr, nullptr, nullptr);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void commit() {
    db_.exec("commit");
    open_ = false;
  }

 private:
  Database& db_;
  bool open_ = true;
};

std::string busy_advice(const Options& o) {
  return " (another connection held the database for longer than --busy-timeout " +
         std::to_string(o.busy_timeout_ms) + " ms)";
}

// A configuration row of _zstd_configs (object or array form), with the
// settings that compress compares a second request against and the
// training settings that decide which groups get a dictionary.
struct Compressed {
  std::string table, column;
  std::string level;  // as SQLite prints the stored integer
  std::string chooser;
  int64_t min_dict_bytes = kDefaultMinDictBytes;
  float dict_size_ratio = kDefaultDictSizeRatio;
  float samples_ratio = kDefaultSamplesRatio;
  int64_t max_dict_bytes = rowpack::kDefaultMaxDictSizeBytes;
};

std::vector<Compressed> compressed_columns(Database& db) {
  if (db.scalar("select count(*) from sqlite_master where name = '_zstd_configs'") == "0") {
    return {};
  }
  std::vector<Compressed> out;
  const auto field = [](const char* key, int index) {
    return std::string("coalesce(json_extract(config, '$.") + key + "'), json_extract(config, '$[" +
           std::to_string(index) + "]'))";
  };
  for (auto& row :
       db.query("select " + field("table", 0) + ", " + field("column", 1) + ", cast(" +
                field("compression_level", 2) + " as integer), " + field("dict_chooser", 3) + ", " +
                field("min_dict_size_bytes_for_training", 4) + ", " + field("dict_size_ratio", 5) +
                ", " + field("train_dict_samples_ratio", 6) +
                ", json_extract(config, '$.max_dict_size_bytes') from _zstd_configs order by id")) {
    Compressed c{row[0].value_or(""), row[1].value_or(""), row[2].value_or(""),
                 row[3].value_or("")};
    if (row[4]) c.min_dict_bytes = std::stoll(*row[4]);
    if (row[5]) c.dict_size_ratio = std::stof(*row[5]);
    if (row[6]) c.samples_ratio = std::stof(*row[6]);
    if (row[7]) c.max_dict_bytes = std::stoll(*row[7]);
    out.push_back(std::move(c));
  }
  return out;
}

// SQLite matches names without regard to ASCII case; the command compares
// them as the schema (and a configuration) spells them, so a table and
// column given in another case are taken in the schema's spelling.
Options with_declared_names(Database& db, const Options& given) {
  Options o = given;
  for (const Compressed& c : compressed_columns(db)) {
    if (!equal_ignoring_ascii_case(c.table, o.table)) continue;
    o.table = c.table;
    if (equal_ignoring_ascii_case(c.column, o.column)) o.column = c.column;
  }
  const std::string table = db.scalar(
      "select name from sqlite_master where type in ('table', 'view') and name = ?1 collate "
      "nocase order by name = ?1 desc limit 1",
      {o.table});
  if (table.empty()) return o;
  o.table = table;
  if (o.column.empty()) return o;
  const std::string column = db.scalar(
      "select name from pragma_table_xinfo(?1) where name = ?2 collate nocase order by name = ?2 "
      "desc limit 1",
      {o.table, o.column});
  if (!column.empty()) o.column = column;
  return o;
}

// A configuration outlives its table when someone drops the view and the
// backing table by hand; only decompress can take it away then.
bool table_is_gone(Database& db, const Compressed& c) {
  return db.object_type(backing_table_name(c.table)) != "table";
}

std::string decompress_command(const Options& o, const Compressed& c) {
  return "rowpack decompress " + shell_word(o.database) + " " + shell_word(c.table) + " " +
         shell_word(c.column);
}

int64_t to_int(const std::optional<std::string>& s) {
  return s && !s->empty() ? std::stoll(*s) : 0;
}

uintmax_t file_size(const std::string& path) {
  std::error_code ec;
  uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// Maintenance's own training arithmetic, so the command predicts exactly
// which groups get trained and from how many samples.
using rowpack::maintenance::training_sample_count;
using rowpack::maintenance::training_target_size;
// The least value data a group needs for a dictionary, for messages.
double bytes_for_a_dictionary(const Compressed& c) {
  return static_cast<double>(c.min_dict_bytes) / static_cast<double>(c.dict_size_ratio);
}

// Maintenance compresses only values of the storage class that the view
// turns compressed values back into (text for a column of text affinity,
// blobs otherwise); other values are never pending.
ColumnAffinity declared_affinity(Database& db, const std::string& table,
                                 const std::string& column) {
  return column_affinity(db.scalar(
      "select type from pragma_table_xinfo(?1) where name = ?2 collate nocase", {table, column}));
}

// The condition maintenance puts on a pending row.
std::string pending_condition(Database& db, const Compressed& c) {
  return quote_identifier(dict_id_column_name(c.column)) + " is null and " +
         compressible_condition(quote_identifier(c.column),
                                declared_affinity(db, backing_table_name(c.table), c.column));
}

int64_t pending_rows(Database& db, const Compressed& c) {
  return to_int(db.scalar("select count(*) from " + quote_identifier(backing_table_name(c.table)) +
                          " where " + pending_condition(db, c)));
}

// One group of pending rows, as maintenance sees it, and what maintenance
// will do with it.
struct Group {
  std::optional<std::string> key;
  int64_t rows = 0;
  int64_t length = 0;  // sum of length(): characters for text, as maintenance counts
  int64_t bytes = 0;
  enum class Fate { NullKey, Unusable, NoDict, HasDict, WillTrain, TooSmall } fate = Fate::NullKey;
  int64_t samples = 0;  // WillTrain
};

struct Groups {
  std::vector<Group> groups;
  std::string failure;  // the group query failed (a chooser that fails on some row)
};

bool has_dict_table(Database& db) {
  return db.scalar("select count(*) from sqlite_master where name = '_zstd_dicts'") != "0";
}

// Whether a dictionary is stored under `key`; the table must exist.
bool has_dictionary(Database& db, const std::string& key) {
  return !db.scalar("select id from _zstd_dicts where chooser_key = ?1", {key}).empty();
}

// The group query of maintenance, in the same order, with the decision on
// each group's dictionary that maintenance will take.
Groups pending_groups(Database& db, const Compressed& c) {
  Groups out;
  std::vector<Database::Row> rows;
  try {
    // A number names its group by its text, as maintenance reads it; a
    // blob names none. The lengths are taken before grouping: merged into
    // the grouping query (as SQLite would, but for the LIMIT), the sorter
    // would carry every value, and take seconds on a large column, while
    // in rollback-journal mode an application's commit waits for the read.
    const std::string col = quote_identifier(c.column);
    rows = db.query(
        "select case when typeof(k) = 'blob' then null else cast(k as text) end, typeof(k) = "
        "'blob', count(*), sum(characters), sum(bytes) from (select (" +
        c.chooser + ") as k, length(" + col + ") as characters, octet_length(" + col +
        ") as bytes from " + quote_identifier(backing_table_name(c.table)) + " where " +
        pending_condition(db, c) + " limit -1) group by 1, 2");
  } catch (const Failure& f) {
    out.failure = f.message;
    return out;
  }
  const bool have_dicts = has_dict_table(db);
  for (auto& row : rows) {
    Group g{row[0], to_int(row[2]), to_int(row[3]), to_int(row[4])};
    if (to_int(row[1]) != 0) {
      g.fate = Group::Fate::Unusable;
    } else if (!g.key) {
      g.fate = Group::Fate::NullKey;
    } else if (*g.key == "[nodict]") {
      g.fate = Group::Fate::NoDict;
    } else if (have_dicts && has_dictionary(db, *g.key)) {
      g.fate = Group::Fate::HasDict;
    } else {
      const int64_t target = training_target_size(g.length, c.dict_size_ratio, c.max_dict_bytes);
      g.fate = target < c.min_dict_bytes ? Group::Fate::TooSmall : Group::Fate::WillTrain;
      if (g.fate == Group::Fate::WillTrain && g.rows > 0) {
        // The trainer draws from the group's rows, so it never gets more
        // samples than the group has, whatever the ratio asks for.
        g.samples =
            std::min(training_sample_count(target, c.samples_ratio, g.length / g.rows), g.rows);
      }
    }
    out.groups.push_back(std::move(g));
  }
  return out;
}

bool compressible(const Group& g) {
  return g.fate != Group::Fate::NullKey && g.fate != Group::Fate::Unusable &&
         g.fate != Group::Fate::TooSmall;
}

// Why the pending rows of a column wait, one line per reason.
enum class After {
  Done,     // maintenance did all it could
  TimeUp,   // the slice's time limit ran out, after some progress
  Stalled,  // ... before any progress
  Status,
};

struct Explanation {
  std::vector<std::string> lines;
  int64_t compressible = 0;  // rows maintenance would compress
};

Explanation explain_pending(Database& db, const Compressed& c, After after, const Options& o) {
  Explanation e;
  const Groups found = pending_groups(db, c);
  if (!found.failure.empty()) {
    e.lines.push_back(
        std::to_string(pending_rows(db, c)) +
        " rows stay uncompressed: the chooser fails on some of them: " + found.failure);
    return e;
  }
  int64_t null_rows = 0, unusable_rows = 0, small_rows = 0, small_groups = 0;
  const Group* largest_small = nullptr;
  for (const Group& g : found.groups) {
    if (g.fate == Group::Fate::NullKey) {
      null_rows += g.rows;
    } else if (g.fate == Group::Fate::Unusable) {
      unusable_rows += g.rows;
    } else if (g.fate == Group::Fate::TooSmall) {
      small_rows += g.rows;
      ++small_groups;
      if (largest_small == nullptr || g.length > largest_small->length) largest_small = &g;
    } else {
      e.compressible += g.rows;
    }
  }
  char line[512];
  if (null_rows > 0) {
    std::snprintf(line, sizeof line, "%lld rows stay uncompressed: their chooser value is NULL",
                  static_cast<long long>(null_rows));
    e.lines.emplace_back(line);
  }
  if (unusable_rows > 0) {
    std::snprintf(line, sizeof line,
                  "%lld rows stay uncompressed: their chooser value is a blob, which names no "
                  "group",
                  static_cast<long long>(unusable_rows));
    e.lines.emplace_back(line);
  }
  if (small_rows > 0) {
    const std::string needed = human_bytes(bytes_for_a_dictionary(c));
    const std::string largest = human_bytes(static_cast<double>(largest_small->length));
    if (small_groups == 1) {
      std::snprintf(line, sizeof line,
                    "%lld rows stay uncompressed until their group grows: '%s' holds %s, too "
                    "little to train a dictionary (%s)",
                    static_cast<long long>(small_rows), largest_small->key->c_str(),
                    largest.c_str(), needed.c_str());
    } else {
      std::snprintf(line, sizeof line,
                    "%lld rows stay uncompressed until their groups grow: %lld groups hold too "
                    "little to train a dictionary (%s each; the largest, '%s', holds %s)",
                    static_cast<long long>(small_rows), static_cast<long long>(small_groups),
                    needed.c_str(), largest_small->key->c_str(), largest.c_str());
    }
    e.lines.emplace_back(line);
  }
  if (e.compressible > 0) {
    const auto rows = static_cast<long long>(e.compressible);
    switch (after) {
      case After::Stalled:
        std::snprintf(line, sizeof line,
                      "%lld rows were not reached: each slice's time limit (%gs) ran out before "
                      "them; give a larger --time-limit",
                      rows, o.time_limit);
        break;
      case After::TimeUp:
        std::snprintf(line, sizeof line,
                      "%lld rows wait for the next maintenance run: the time limit (%gs) ran out",
                      rows, o.time_limit);
        break;
      case After::Done:
        std::snprintf(line, sizeof line,
                      "%lld rows wait for the next maintenance run (written meanwhile, or "
                      "skipped by maintenance: -v shows why)",
                      rows);
        break;
      case After::Status:
        std::snprintf(line, sizeof line, "%lld rows wait for the next maintenance run", rows);
        break;
    }
    e.lines.emplace_back(line);
  }
  return e;
}

class Progress {
 public:
  Progress(int64_t total_pending, double avg_bytes)
      : total_(total_pending),
        avg_(avg_bytes),
        tty_(isatty(STDOUT_FILENO) == 1),
        start_(Clock::now()) {}

  // A line of its own, also in the middle of a progress bar.
  void note(const std::string& text) {
    if (tty_ && bar_shown_) std::fputs("\n", stdout);
    bar_shown_ = false;
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
  }

  void update(int64_t done) {
    done = std::min(done, total_);
    if (done == last_done_) return;  // nothing new to say
    last_done_ = done;
    const int64_t left = total_ - done;
    double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    double mbps = secs > 0 ? static_cast<double>(done) * avg_ / 1e6 / secs : 0;
    double eta = done > 0 ? secs * static_cast<double>(left) / static_cast<double>(done) : 0;
    char line[200];
    if (tty_) {
      int width = 30;
      int filled = total_ ? static_cast<int>(width * done / total_) : width;
      std::string bar(filled, '#');
      bar.resize(width, '.');
      std::snprintf(line, sizeof line, "\r[%s] %lld / %lld rows  %.1f MB/s  ETA %.0fs   ",
                    bar.c_str(), static_cast<long long>(done), static_cast<long long>(total_), mbps,
                    eta);
      bar_shown_ = true;
    } else {
      std::snprintf(line, sizeof line, "compressed %lld / %lld rows, %.1f MB/s, ETA %.0fs\n",
                    static_cast<long long>(done), static_cast<long long>(total_), mbps, eta);
    }
    std::fputs(line, stdout);
    std::fflush(stdout);
  }

  void finish() {
    if (tty_ && bar_shown_) std::fputs("\n", stdout);
    bar_shown_ = false;
  }

 private:
  int64_t total_;
  double avg_;
  bool tty_;
  bool bar_shown_ = false;
  int64_t last_done_ = 0;
  Clock::time_point start_;
};

struct SliceResult {
  bool more = false;    // the time limit ended the slice with work left
  int64_t changes = 0;  // rows written (compressed rows, and a trained dictionary's)
  Clock::duration took{};
};

// One maintenance slice in a write transaction of its own. Maintenance is
// asked for no pauses of its own (load 1): they would keep the lock held;
// the pause that keeps the target load comes after the commit instead.
SliceResult run_slice(Database& db, const Options& o) {
  const auto start = Clock::now();
  try {
    WriteTransaction transaction(db);
    const int64_t before = db.total_changes();
    char sql[128];
    std::snprintf(sql, sizeof sql, "select zstd_incremental_maintenance(%.17g, 1, %d)",
                  o.time_limit, o.jobs);
    const std::string more = db.scalar(sql);
    const int64_t changes = db.total_changes() - before;
    transaction.commit();
    return {more != "0", changes, Clock::now() - start};
  } catch (Failure& f) {
    if (f.busy) f.message += busy_advice(o);
    throw;
  }
}

// Dictionaries are trained before the slice and outside its write
// transaction: the samples are copied in one short read into the
// connection's temp database, and the training reads only that, so an
// application's writes wait for no training, only for the dictionary's
// save. The number of groups whose samples were collected.
int64_t collect_training_samples(Database& db) {
  return to_int(db.scalar("select zstd_collect_training_samples()"));
}

void train_collected_samples(Database& db, const Options& o) {
  try {
    db.scalar("select zstd_train_collected_samples(" + std::to_string(o.jobs) + ")");
    let_writers_in();
  } catch (Failure& f) {
    if (f.busy) f.message += busy_advice(o);
    throw;
  }
}

void pause_after_slice(const Options& o, Clock::duration took) {
  const auto busy = std::chrono::duration<double>(took).count();
  const auto pause = std::chrono::duration<double>(busy * (1 - o.load) / o.load);
  std::this_thread::sleep_for(std::max<Clock::duration>(
      kGapBetweenSlices, std::chrono::duration_cast<Clock::duration>(pause)));
}

// Groups that will get a dictionary trained, each announced before the
// slice that reaches it. Maintenance takes the columns in order, and in a
// column first chooses every group's dictionary, in group order, until its
// time is up, then compresses: a slice starts on the column's first
// training whose dictionary is still missing.
struct Training {
  int64_t rows_before = 0;  // compressible rows of the columns before its own
  std::string key;
  int64_t samples = 0;
  bool announced = false;
};

struct WorkOutcome {
  bool more = false;     // the last slice ended with work left
  bool stalled = false;  // ... and made no progress
};

WorkOutcome run_slices(Database& db, const Options& o, const std::vector<Compressed>& targets,
                       bool until_done) {
  int64_t total = 0;
  int64_t bytes = 0;
  std::vector<Training> trainings;
  for (const Compressed& c : targets) {
    if (table_is_gone(db, c)) continue;
    const int64_t compressible_before = total;
    for (const Group& g : pending_groups(db, c).groups) {
      if (g.fate == Group::Fate::WillTrain) {
        trainings.push_back({compressible_before, g.key.value_or(""), g.samples, false});
      }
      if (compressible(g)) {
        total += g.rows;
        bytes += g.bytes;
      }
    }
  }
  Progress progress(total, total > 0 ? static_cast<double>(bytes) / static_cast<double>(total) : 0);
  WorkOutcome outcome;
  int64_t done = 0;
  for (;;) {
    // Those trained by the slice before but not announced yet (it went on
    // past the one it started on) are announced late rather than never.
    for (Training& t : trainings) {
      if (done < t.rows_before) break;
      if (t.announced) continue;
      t.announced = true;
      progress.note("training dictionary for group '" + t.key + "' from " +
                    std::to_string(t.samples) + " samples\u2026");
      if (!has_dict_table(db) || !has_dictionary(db, t.key)) break;
    }
    // Collecting lists every pending row: only worth it while a training
    // the command knows of still lacks its dictionary.
    const bool untrained = std::any_of(trainings.begin(), trainings.end(), [&](const Training& t) {
      return !has_dict_table(db) || !has_dictionary(db, t.key);
    });
    if (untrained && collect_training_samples(db) > 0) {
      // All of them are trained now, whichever slice would have reached them.
      for (Training& t : trainings) {
        if (t.announced || (has_dict_table(db) && has_dictionary(db, t.key))) continue;
        t.announced = true;
        progress.note("training dictionary for group '" + t.key + "' from " +
                      std::to_string(t.samples) + " samples\u2026");
      }
      train_collected_samples(db, o);
    }
    const SliceResult slice = run_slice(db, o);
    done += slice.changes;
    progress.update(done);
    outcome = {slice.more, slice.more && slice.changes == 0};
    if (!slice.more || outcome.stalled || !until_done) break;
    pause_after_slice(o, slice.took);
  }
  progress.finish();
  return outcome;
}

// The lines about what a run left pending in `c`; the count of rows
// maintenance would still compress.
int64_t report_pending(Database& db, const Options& o, const Compressed& c, const WorkOutcome& w,
                       const std::string& prefix) {
  if (pending_rows(db, c) == 0) return 0;
  const After after = w.stalled ? After::Stalled : w.more ? After::TimeUp : After::Done;
  const Explanation e = explain_pending(db, c, after, o);
  for (const std::string& line : e.lines) std::printf("%s%s\n", prefix.c_str(), line.c_str());
  return e.compressible;
}

std::string reclaim_space(Database& db) {
  std::string mode = db.scalar("pragma auto_vacuum");
  if (mode == "2") {
    db.exec("pragma incremental_vacuum");
    db.scalar("pragma wal_checkpoint(truncate)");
    return "incremental vacuum (auto_vacuum=incremental)";
  }
  db.exec("vacuum");
  db.scalar("pragma wal_checkpoint(truncate)");
  return "VACUUM";
}

void reclaim_and_report(Database& db, const Options& o) {
  try {
    std::string how = reclaim_space(db);
    std::printf("reclaimed free space with %s\n", how.c_str());
  } catch (const Failure& f) {
    // The compression itself is done and committed.
    std::printf(
        "warning: could not reclaim free space: %s%s; run `rowpack maintain %s --vacuum` "
        "later\n",
        f.message.c_str(), f.busy ? busy_advice(o).c_str() : "", shell_word(o.database).c_str());
  }
}

void report_file_sizes(uintmax_t before, uintmax_t after) {
  std::printf("file size: %s -> %s", human_bytes(static_cast<double>(before)).c_str(),
              human_bytes(static_cast<double>(after)).c_str());
  const std::string change = size_change(before, after);
  if (!change.empty()) std::printf(" (%s)", change.c_str());
  std::printf("\n");
}

// A second compress of a column continues its maintenance; settings that
// differ from the stored ones would silently not apply, so they are refused.
void check_same_settings(const Options& o, const Compressed& c) {
  std::string asked;
  if (o.level_given && std::to_string(o.level) != c.level) {
    asked += " --level " + std::to_string(o.level);
  }
  if (o.chooser_given && o.chooser != c.chooser) asked += " --chooser " + shell_word(o.chooser);
  if (asked.empty()) return;
  throw Failure{c.table + "." + c.column + " is already compressed with --level " + c.level +
                " --chooser " + shell_word(c.chooser) + ", not" + asked +
                "; to change its settings, undo it with `" + decompress_command(o, c) +
                "` and compress it again"};
}

// What the column to enable holds: the values maintenance will compress.
struct ColumnData {
  std::string source;  // the table, or its backing table when other columns are compressed
  int64_t values = 0;
  int64_t length = 0;  // as maintenance measures groups
  int64_t bytes = 0;
};

std::optional<ColumnData> column_data(Database& db, const Options& o) {
  ColumnData d;
  const std::string type = db.object_type(o.table);
  if (type == "view" && db.object_type(backing_table_name(o.table)) == "table") {
    d.source = backing_table_name(o.table);
  } else if (type == "table") {
    d.source = o.table;
  } else {
    return std::nullopt;  // enabling says what is wrong
  }
  if (db.scalar("select count(*) from pragma_table_xinfo(?1) where name = ?2 collate nocase",
                {d.source, o.column}) == "0") {
    return std::nullopt;
  }
  const std::string col = quote_identifier(o.column);
  auto row = db.query("select count(*), sum(length(" + col + ")), sum(octet_length(" + col +
                      ")) from " + quote_identifier(d.source) + " where " +
                      compressible_condition(col, declared_affinity(db, d.source, o.column)))[0];
  d.values = to_int(row[0]);
  d.length = to_int(row[1]);
  d.bytes = to_int(row[2]);
  return d;
}

// The extension's own check of the chooser answers with advice for writing
// it inside JSON inside SQL; a command-line user needs to know what the
// expression did on their table.
void check_chooser(Database& db, const Options& o, const std::string& source) {
  const std::string expr = shell_word(o.chooser);
  const std::string sql =
      "select (" + o.chooser + ") from " + quote_identifier(source) + " limit 1";
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, &tail) != SQLITE_OK) {
    throw Failure{"--chooser " + expr + " is not a valid SQL expression on " + o.table + ": " +
                  sqlite3_errmsg(db.get())};
  }
  std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(raw);
  if (raw == nullptr || std::string(tail).find_first_not_of(" \t\r\n") != std::string::npos) {
    throw Failure{"--chooser " + expr + " is not a single SQL expression"};
  }
  if (sqlite3_bind_parameter_count(raw) != 0) {
    throw Failure{"--chooser " + expr + " must not contain SQL parameters"};
  }
  const int rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return;  // an empty table cannot tell
  if (rc != SQLITE_ROW) {
    throw Failure{"--chooser " + expr + " fails on the first row of " + o.table + ": " +
                  sqlite3_errmsg(db.get())};
  }
  switch (sqlite3_column_type(raw, 0)) {
    case SQLITE_TEXT:
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return;  // a number names its group by its text
    case SQLITE_NULL:
      // NULL is how a chooser leaves rows out (images, say): said, not refused.
      std::printf(
          "note: --chooser %s returned NULL for the first row of %s; rows whose chooser "
          "value is NULL stay uncompressed (to give them a group: --chooser %s)\n",
          expr.c_str(), o.table.c_str(),
          shell_word("coalesce(" + o.chooser + ", 'other')").c_str());
      return;
    default:
      throw Failure{"--chooser " + expr + " returned a blob for the first row of " + o.table +
                    ", but a group name is text or a number: e.g. --chooser " +
                    shell_word("hex(" + o.chooser + ")")};
  }
}

// Enabling runs its own deferred transaction, which another connection's
// write can make fail at once with "database is locked" (the busy timeout
// does not apply to a read that turns into a write); nothing is left of a
// failed attempt, so it is tried again for as long as the busy timeout.
void enable(Database& db, const Options& o, const std::string& chooser) {
  const auto give_up = Clock::now() + std::chrono::milliseconds(o.busy_timeout_ms);
  for (;;) {
    try {
      db.query(
          "select zstd_enable_transparent(json_object('table', ?1, 'column', ?2, "
          "'compression_level', ?3 + 0, 'dict_chooser', ?4, "
          "'incremental_compression_step_bytes', ?5 + 0))",
          {o.table, o.column, std::to_string(o.level), chooser, std::to_string(kChunkBytes)});
      let_writers_in();
      return;
    } catch (Failure& f) {
      if (!f.busy) throw;
      if (Clock::now() >= give_up) {
        f.message += busy_advice(o);
        throw;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Without --chooser: one dictionary for the whole column when it holds
// enough data to train one under the configuration's defaults, none
// otherwise. The key names the column, since dictionaries are found by key
// across all tables and another column's dictionary would fit badly.
std::string default_chooser(const Options& o, const ColumnData& d, std::string& why) {
  const Compressed defaults;
  const std::string needed = human_bytes(bytes_for_a_dictionary(defaults));
  const std::string holds = human_bytes(static_cast<double>(d.length));
  if (training_target_size(d.length, defaults.dict_size_ratio, defaults.max_dict_bytes) >=
      defaults.min_dict_bytes) {
    std::string chooser = sql_string(o.table + "." + o.column);
    why = "no --chooser given: one dictionary for the whole column (chooser " + chooser +
          "), since it holds " + holds + " to compress and a dictionary needs " + needed;
    return chooser;
  }
  why =
      "no --chooser given: compressing without a dictionary (chooser '[nodict]'), since the "
      "column holds only " +
      holds + " to compress and a dictionary needs " + needed;
  return "'[nodict]'";
}

// Said when the column shrank by less than this.
constexpr double kLittleGain = 1.1;

void warn_about_little_gain(Database& db, const Options& o, const ColumnData& d,
                            const std::string& chooser) {
  if (d.bytes == 0) return;
  const int64_t stored =
      to_int(db.scalar("select sum(octet_length(" + quote_identifier(o.column) + ")) from " +
                       quote_identifier(backing_table_name(o.table)) + " where " +
                       quote_identifier(dict_id_column_name(o.column)) + " is not null"));
  if (stored <= 0) return;
  const double ratio = static_cast<double>(d.bytes) / static_cast<double>(stored);
  if (ratio >= kLittleGain) return;
  char line[512];
  const int64_t average = d.values > 0 ? d.bytes / d.values : 0;
  if (chooser == "'[nodict]'" && average < 200) {
    std::snprintf(line, sizeof line,
                  "warning: %s.%s gains little (%.2f\u00d7): its values are small (%s on "
                  "average), too small to compress on their own, and the column holds too "
                  "little for a dictionary",
                  o.table.c_str(), o.column.c_str(), ratio,
                  human_bytes(static_cast<double>(average)).c_str());
  } else {
    std::snprintf(line, sizeof line,
                  "warning: %s.%s gains little (%.2f\u00d7): its values look compressed "
                  "already (or random), which compression cannot shrink",
                  o.table.c_str(), o.column.c_str(), ratio);
  }
  std::printf("%s\n", line);
}

int run_compress(const Options& given) {
  Database db(given.database, given.busy_timeout_ms);
  const Options o = with_declared_names(db, given);
  uintmax_t size_before = file_size(o.database);
  std::optional<Compressed> existing;
  for (const auto& c : compressed_columns(db)) {
    if (c.table == o.table && c.column == o.column) existing = c;
  }
  std::optional<ColumnData> data;
  std::string chooser = o.chooser;
  if (existing) {
    if (table_is_gone(db, *existing)) {
      throw Failure{o.table + "." + o.column + " has the configuration of a dropped table left; " +
                    "remove it with `" + decompress_command(o, *existing) + "` first"};
    }
    check_same_settings(o, *existing);
    std::printf("%s.%s is already compressed; compressing pending rows\n", o.table.c_str(),
                o.column.c_str());
  } else {
    data = column_data(db, o);
    std::string why;
    if (data && o.chooser_given) check_chooser(db, o, data->source);
    if (data && !o.chooser_given) chooser = default_chooser(o, *data, why);
    if (chooser.empty()) chooser = "'[nodict]'";
    enable(db, o, chooser);
    if (!why.empty()) std::printf("%s\n", why.c_str());
    std::printf("enabled transparent compression of %s.%s (level %d, chooser %s)\n",
                o.table.c_str(), o.column.c_str(), o.level, chooser.c_str());
  }
  Compressed target;
  for (const auto& c : compressed_columns(db)) {
    if (c.table == o.table && c.column == o.column) target = c;
  }
  const WorkOutcome work = run_slices(db, o, {target}, true);
  const int64_t left = report_pending(db, o, target, work, "");
  reclaim_and_report(db, o);
  report_file_sizes(size_before, file_size(o.database));
  if (data) warn_about_little_gain(db, o, *data, chooser);
  return work.stalled && left > 0 ? kExitWorkRemains : 0;
}

int run_decompress(const Options& given) {
  Database db(given.database, given.busy_timeout_ms);
  const Options o = with_declared_names(db, given);
  const uintmax_t size_before = file_size(o.database);
  const Compressed target{o.table, o.column, "", ""};
  const bool gone = table_is_gone(db, target);
  db.query("select zstd_disable_transparent(?1, ?2)", {o.table, o.column});
  if (gone) {
    std::printf("removed the configuration of %s.%s, whose table is gone\n", o.table.c_str(),
                o.column.c_str());
    return 0;
  }
  std::printf("decompressed %s.%s", o.table.c_str(), o.column.c_str());
  if (db.object_type(o.table) == "table") {
    std::printf("; %s is a plain table again\n", o.table.c_str());
  } else {
    std::printf("; other columns of %s stay compressed\n", o.table.c_str());
  }
  reclaim_and_report(db, o);
  report_file_sizes(size_before, file_size(o.database));
  return 0;
}

int run_refresh(const Options& given) {
  Database db(given.database, given.busy_timeout_ms);
  const Options o = with_declared_names(db, given);
  db.query("select zstd_refresh_transparent(?1)", {o.table});
  std::printf("rebuilt the view and triggers of %s from the columns of %s\n", o.table.c_str(),
              backing_table_name(o.table).c_str());
  return 0;
}

void print_column_status(Database& db, const Options& o, const Compressed& c) {
  if (table_is_gone(db, c)) {
    std::printf("%s.%s: table is gone (%s does not exist); remove its configuration with: %s\n",
                c.table.c_str(), c.column.c_str(), backing_table_name(c.table).c_str(),
                decompress_command(o, c).c_str());
    return;
  }
  const int64_t pending = pending_rows(db, c);
  std::string backing = quote_identifier(backing_table_name(c.table));
  std::printf("%s.%s: %lld rows, %lld pending", c.table.c_str(), c.column.c_str(),
              static_cast<long long>(to_int(db.scalar("select count(*) from " + backing))),
              static_cast<long long>(pending));
  // Sizes in bytes: length() would count the characters of a text, and
  // octet_length() needs no value read to tell.
  double stored =
      static_cast<double>(to_int(db.scalar("select coalesce(sum(octet_length(" +
                                           quote_identifier(c.column) + ")), 0) from " + backing)));
  // The uncompressed size is read through the view, which a schema change
  // of the backing table may have dropped for the time being.
  if (db.object_type(c.table) != "view") {
    std::printf(", %s stored; the view %s is missing: rebuild it with: rowpack refresh %s %s\n",
                human_bytes(stored).c_str(), c.table.c_str(), shell_word(o.database).c_str(),
                shell_word(c.table).c_str());
    return;
  }
  double raw = static_cast<double>(
      to_int(db.scalar("select coalesce(sum(octet_length(" + quote_identifier(c.column) +
                       ")), 0) from " + quote_identifier(c.table))));
  std::printf(", %s uncompressed, %s stored", human_bytes(raw).c_str(),
              human_bytes(stored).c_str());
  if (stored > 0) std::printf(", ratio %.2f", raw / stored);
  std::printf("\n");
  if (pending > 0) {
    for (const std::string& line : explain_pending(db, c, After::Status, o).lines) {
      std::printf("  %s\n", line.c_str());
    }
  }
}

int run_status(const Options& o) {
  Database db(o.database, o.busy_timeout_ms);
  auto columns = compressed_columns(db);
  if (columns.empty()) {
    std::printf("no compressed columns in %s\n", o.database.c_str());
    return 0;
  }
  // One column that cannot be read does not hide the others.
  bool failed = false;
  for (const auto& c : columns) {
    try {
      print_column_status(db, o, c);
    } catch (const Failure& f) {
      std::fflush(stdout);
      std::fprintf(stderr, "rowpack: %s.%s: %s\n", c.table.c_str(), c.column.c_str(),
                   f.message.c_str());
      failed = true;
    }
  }
  if (has_dict_table(db)) {
    auto dicts = db.query(
        "select id, coalesce(chooser_key, '(none)'), length(dict) from _zstd_dicts where id > 0 "
        "order by id");
    std::printf("dictionaries: %zu\n", dicts.size());
    for (auto& d : dicts) {
      std::printf("  id %s  key %s  %s\n", d[0]->c_str(), d[1]->c_str(),
                  human_bytes(static_cast<double>(to_int(d[2]))).c_str());
    }
  }
  return failed ? kExitFailure : 0;
}

int run_maintain(const Options& o) {
  Database db(o.database, o.busy_timeout_ms);
  std::vector<Compressed> columns;
  for (const Compressed& c : compressed_columns(db)) {
    if (!table_is_gone(db, c)) columns.push_back(c);
  }
  const WorkOutcome work = run_slices(db, o, columns, o.until_done);
  int64_t left = 0;
  for (const Compressed& c : columns) {
    const int64_t pending = pending_rows(db, c);
    std::printf("%s.%s: %lld rows pending\n", c.table.c_str(), c.column.c_str(),
                static_cast<long long>(pending));
    if (pending > 0) left += report_pending(db, o, c, work, "  ");
  }
  if (o.vacuum) reclaim_and_report(db, o);
  const bool remains = work.more && left > 0;
  std::printf(remains ? "maintenance work remains\n" : "all maintenance work done\n");
  return remains ? kExitWorkRemains : 0;
}

}  // namespace
}  // namespace rowpack::cli

int main(int argc, char** argv) {
  using namespace rowpack::cli;
  std::vector<std::string> args(argv + 1, argv + argc);
  ParseOutcome parsed = parse_options(args);
  if (!parsed.options) {
    std::fprintf(stderr, "rowpack: %s\n", parsed.error.c_str());
    if (parsed.show_usage) {
      std::fputs(("\n" + help_text(std::nullopt)).c_str(), stderr);
    } else {
      std::fputs("(see rowpack --help)\n", stderr);
    }
    return kExitUsage;
  }
  const Options& o = *parsed.options;
  // The extension logs at info by default, and its advice on connection
  // settings would repeat at every slice; the tool shows only errors unless
  // asked to be verbose.
  if (std::getenv("ROWPACK_LOG") == nullptr) {
#if defined(_WIN32)
    _putenv_s("ROWPACK_LOG", o.verbose ? "info" : "error");
#else
    setenv("ROWPACK_LOG", o.verbose ? "info" : "error", 1);
#endif
  }
  try {
    switch (o.command) {
      case Command::Help: std::fputs(help_text(o.help_topic).c_str(), stdout); return 0;
      case Command::Version:
        std::printf("rowpack %s (SQLite %s)\n", ROWPACK_VERSION, sqlite3_libversion());
        return 0;
      case Command::Compress: return run_compress(o);
      case Command::Decompress: return run_decompress(o);
      case Command::Refresh: return run_refresh(o);
      case Command::Status: return run_status(o);
      case Command::Maintain: return run_maintain(o);
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "rowpack: %s\n", f.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "rowpack: %s\n", e.what());
  }
  return kExitFailure;
}

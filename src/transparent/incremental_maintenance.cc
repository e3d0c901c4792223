// zstd_incremental_maintenance: compresses the pending rows of every
// configured column, group by group (one dictionary per chooser value), in
// chunks, pausing between chunks to hold the caller's target write load,
// until the work is done or the time limit has passed.
//
// A chunk reads up to a chunk's worth of the group's pending rows in rowid
// order, starting after the rows of the group's previous chunk, so that a
// group passes once over the rows pending with it instead of once per chunk.
// The values are compressed outside SQLite, by the calling thread and, when
// the caller asks for more threads, by helper threads, each with its own
// context and all sharing the prepared dictionary; they produce the frames
// zstd_compress_col gives. Only the calling thread touches the connection:
// it writes the frames back by rowid. Each chunk runs in a savepoint of its
// own, so that it is written whole or not at all, inside whatever
// transaction the calling statement runs in.
//
// Every statement is formatted and prepared anew and finalized after use.
//
// Only rows that are still pending are ever written: their dictionary id is
// NULL and their value has the storage class the view turns compressed values
// back into (text for a column of text affinity, blob otherwise). Anything
// else (NULLs, numbers, a blob in a text column, a text in a blob column)
// stays as it is, for good. Rows are addressed by a rowid name that no column
// of the backing table shadows.
//
// A configuration or group that cannot be worked on is logged and skipped,
// so that one dropped table or odd value does not hold up all others; only
// failures of the connection or its transaction end the call
// (maintenance_failure.h).
#include "transparent/incremental_maintenance.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "basic/compress.h"
#include "dict_management/dict_cache.h"
#include "dict_management/dict_schema.h"
#include "dict_management/dict_table.h"
#include "log/logger.h"
#include "sqlite/statement.h"
#include "transparent/config.h"
#include "transparent/config_table.h"
#include "transparent/introspection.h"
#include "transparent/maintenance_failure.h"
#include "transparent/maintenance_math.h"
#include "transparent/maintenance_workers.h"
#include "transparent/names.h"
#include "transparent/sql_text.h"

namespace rowpack {

namespace {

using maintenance::Duration;
using maintenance::Instant;

constexpr std::string_view kLog = log::kTransparent;
constexpr double kDefaultTimeLimitSecs = 100000000.0;
constexpr double kMaxTimeLimitSecs = 1e100;
constexpr std::string_view kNullKeyText = "[null]";
// More would only add threads waiting for a core.
constexpr int64_t kMaxThreads = 256;

// Rounds to single precision; beyond the float range the result is an
// infinity, as IEEE rounding gives it (the cast alone would be undefined).
float to_f32(double value) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

Result<double> time_limit_argument(const Call& call) {
  if (call.type(0) == SQLITE_NULL) return kDefaultTimeLimitSecs;
  ROWPACK_ASSIGN_OR_RETURN_CTX(const double secs, call.number(0),
                               "could not get time limit argument");
  return secs;
}

Result<float> target_load_argument(const Call& call) {
  // An integer is rounded to single precision once, not through a double
  // first: that could land on a different float.
  if (call.type(1) == SQLITE_INTEGER) {
    ROWPACK_ASSIGN_OR_RETURN(const int64_t load, call.int64(1));
    return static_cast<float>(load);
  }
  ROWPACK_ASSIGN_OR_RETURN_CTX(const double load, call.real(1),
                               "could not get target db load argument");
  return to_f32(load);
}

// NULL and 1: the calling thread alone; 0: one thread per core.
Result<unsigned> threads_argument(const Call& call) {
  if (call.argc() < 3 || call.type(2) == SQLITE_NULL) return 1U;
  ROWPACK_ASSIGN_OR_RETURN_CTX(const int64_t threads, call.int64(2),
                               "could not get threads argument");
  if (threads < 0 || threads > kMaxThreads) {
    return Error(fmt::format("threads must be between 0 (all cores) and {}", kMaxThreads));
  }
  return maintenance::effective_threads(static_cast<unsigned>(threads));
}

Instant now() { return Instant::of(std::chrono::steady_clock::now()); }

void sleep_for(Duration pause) {
  // Anything up to a century is one sleep; beyond, std::chrono's nanosecond
  // count would overflow, so such a pause is slept in century-long pieces.
  constexpr uint64_t kPieceSecs = uint64_t{100} * 365 * 24 * 3600;
  while (pause.secs > kPieceSecs) {
    std::this_thread::sleep_for(std::chrono::seconds(kPieceSecs));
    pause.secs -= kPieceSecs;
  }
  std::this_thread::sleep_for(std::chrono::seconds(pause.secs) +
                              std::chrono::nanoseconds(pause.nanos));
}

// One row of the group query.
struct PendingGroup {
  std::optional<std::string> dict_choice;
  int64_t count = 0;
  int64_t total_bytes = 0;
};

// The dictionary a group is compressed with; no value means the group is
// skipped in this call.
struct GroupDictionary {
  int32_t id = 0;
  bool trained_here = false;
};

// How a group ended: the rows its chunks changed, and the failure that cut it
// short, if any.
struct GroupOutcome {
  int64_t done = 0;
  std::optional<Error> failure;
};

// What one chunk did: the rows it changed, and where the group's next chunk
// starts (after the highest rowid it read).
struct ChunkOutcome {
  int64_t changed = 0;
  int64_t next_from = 0;
};

// A pending value read by the calling thread, and its frame once a worker
// has compressed it.
struct ChunkRow {
  int64_t rowid = 0;
  std::vector<std::byte> value;
  std::vector<std::byte> frame;
  std::optional<Error> failure;
};

// The statements of a group's chunks.
struct ChunkSql {
  std::string select;
  std::string update;
};

// Quoted names of one configuration's objects, and what the backing table's
// schema decides for the statements.
struct Names {
  std::string backing;
  std::string col;
  std::string dictcol;
  std::string_view rowid;    // a rowid name no column shadows, unquoted
  std::string compressible;  // condition on {col}: the value may be compressed
};

bool same_column_name(std::string_view a, std::string_view b) {
  // SQLite matches column names without regard to ASCII case.
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](char x, char y) { return lower(x) == lower(y); });
}

class Maintenance {
 public:
  Maintenance(sqlite3* db, Instant deadline, double time_limit, float load, unsigned threads)
      : db_(db),
        deadline_(deadline),
        time_limit_(time_limit),
        load_(load),
        autocommit_(sqlite3_get_autocommit(db)),
        workers_(threads) {}

  // true when the deadline stopped the work. An error ends the call; a
  // configuration that merely cannot be worked on is skipped with a warning.
  Result<bool> run_config(const TransparentCompressConfig& config);

 private:
  bool deadline_passed() const { return now() > deadline_; }
  bool ends_call(const Error& error) const {
    return maintenance::ends_call(error, sqlite3_get_autocommit(db_) != autocommit_);
  }

  Result<Names> names_for(const TransparentCompressConfig& config);
  Result<std::vector<PendingGroup>> pending_groups(const TransparentCompressConfig& config,
                                                   const Names& names);
  Result<std::optional<GroupDictionary>> choose_dict(const TransparentCompressConfig& config,
                                                     const Names& names, const PendingGroup& group,
                                                     std::string_view key, int64_t average);
  Result<int32_t> train_dict(const TransparentCompressConfig& config, const Names& names,
                             std::string_view key, int64_t target, int64_t samples);
  // Chooses the group's dictionary and compresses its rows. An error ends
  // the call; a failure that only concerns the group is in the outcome.
  Result<GroupOutcome> handle_group(const TransparentCompressConfig& config, const Names& names,
                                    const PendingGroup& group, std::string_view key,
                                    int64_t average);
  // Runs the chunk updates of one group, adding the rows changed to
  // `outcome.done`; a chunk that fails ends the group.
  Status compress_group(const TransparentCompressConfig& config, const Names& names,
                        const PendingGroup& group, std::string_view key, int32_t dict_id,
                        int64_t chunk_rows, GroupOutcome& outcome);
  Status log_statistics(const Names& names, const PendingGroup& group, std::string_view key,
                        const GroupDictionary& dict, int64_t done, int64_t average);
  // Reads, compresses and writes back one chunk in a savepoint of its own.
  Result<ChunkOutcome> compress_chunk(const ChunkSql& sql, const TransparentCompressConfig& config,
                                      std::string_view key, int32_t dict_id, int64_t chunk_rows,
                                      int64_t from);
  Result<ChunkOutcome> chunk_in_savepoint(const ChunkSql& sql,
                                          const TransparentCompressConfig& config,
                                          std::string_view key, int32_t dict_id, int64_t chunk_rows,
                                          int64_t from);
  Result<std::vector<ChunkRow>> read_chunk(const ChunkSql& sql, std::string_view key,
                                           int64_t chunk_rows, int64_t from);
  Status encode_chunk(std::vector<ChunkRow>& rows, int32_t level, int32_t dict_id);
  Result<int64_t> write_chunk(const ChunkSql& sql, const std::vector<ChunkRow>& rows,
                              int32_t dict_id);
  Status pace(Instant chunk_start);

  sqlite3* db_;
  Instant deadline_;
  double time_limit_;
  float load_;
  int autocommit_;  // as the call found it
  maintenance::Workers workers_;
  std::vector<ColumnEncoder> encoders_;  // one per worker, made on first use
};

Result<Names> Maintenance::names_for(const TransparentCompressConfig& config) {
  const std::string backing = backing_table_name(config.table);
  Names names{quote_identifier(backing),
              quote_identifier(config.column),
              quote_identifier(dict_id_column_name(config.column)),
              {},
              {}};
  // table_xinfo rather than table_info: a generated column hides from the
  // latter but shadows a rowid name all the same.
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db_, fmt::format("pragma table_xinfo({})", names.backing)));
  ROWPACK_ASSIGN_OR_RETURN(const int name_col, stmt.column_index("name"));
  ROWPACK_ASSIGN_OR_RETURN(const int type_col, stmt.column_index("type"));
  std::vector<std::string> columns;
  std::optional<std::string> declared_type;
  for (;;) {
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ROWPACK_ASSIGN_OR_RETURN(const std::string_view name, stmt.column_text(name_col));
    ROWPACK_ASSIGN_OR_RETURN(const std::string_view type, stmt.column_text(type_col));
    if (same_column_name(name, config.column)) declared_type = std::string(type);
    columns.emplace_back(name);
  }
  if (columns.empty()) {
    return Error(fmt::format("table {} is gone: its backing table {} does not exist", config.table,
                             backing));
  }
  if (!declared_type) {
    return Error(fmt::format("the backing table {} has no column {}", backing, config.column));
  }
  const std::optional<std::string_view> rowid = rowid_alias(columns);
  if (!rowid) {
    return Error(fmt::format(
        "the rows of {} cannot be addressed: its columns shadow rowid, _rowid_ and oid", backing));
  }
  names.rowid = *rowid;
  names.compressible = compressible_condition(names.col, column_affinity(*declared_type));
  return names;
}

Result<std::vector<PendingGroup>> Maintenance::pending_groups(
    const TransparentCompressConfig& config, const Names& names) {
  // The lengths are taken in a subquery that is not flattened ("limit -1"):
  // grouping the rows themselves would copy every pending value into
  // SQLite's sorter just to measure it.
  const std::string sql = fmt::format(
      "select dict_choice, count(*) as count, sum(len) as total_bytes from (select ({}) as "
      "dict_choice, length({}) as len from {} where {} is null and {} limit -1) group by "
      "dict_choice",
      config.dict_chooser, names.col, names.backing, names.dictcol, names.compressible);
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db_, sql));
  ROWPACK_ASSIGN_OR_RETURN(const int choice_col, stmt.column_index("dict_choice"));
  ROWPACK_ASSIGN_OR_RETURN(const int count_col, stmt.column_index("count"));
  ROWPACK_ASSIGN_OR_RETURN(const int bytes_col, stmt.column_index("total_bytes"));
  std::vector<PendingGroup> groups;
  for (;;) {
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    PendingGroup group;
    ROWPACK_ASSIGN_OR_RETURN(const std::optional<std::string_view> choice,
                             stmt.column_optional_text(choice_col));
    if (choice) group.dict_choice = std::string(*choice);
    ROWPACK_ASSIGN_OR_RETURN(group.count, stmt.column_int64(count_col));
    // Pending values are text or blobs, never NULL, so the sum is an integer.
    ROWPACK_ASSIGN_OR_RETURN(group.total_bytes, stmt.column_int64(bytes_col));
    groups.push_back(std::move(group));
  }
  return groups;
}

Result<int32_t> Maintenance::train_dict(const TransparentCompressConfig& config, const Names& names,
                                        std::string_view key, int64_t target, int64_t samples) {
  // With helper threads, the trainer gets as many threads (its own).
  const unsigned threads = workers_.size();
  const std::string sql = fmt::format(
      "select zstd_train_dict_and_save({}, ?, ?, ?{}) as dictid from {} where {} is null and {} "
      "and ? = ({})",
      names.col, threads > 1 ? ", ?" : "", names.backing, names.dictcol, names.compressible,
      config.dict_chooser);
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db_, sql));
  int index = 0;
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(++index, target));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(++index, samples));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(++index, key));
  if (threads > 1) ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(++index, threads));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(++index, key));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return Error("Query returned no rows");
  ROWPACK_ASSIGN_OR_RETURN(const int col, stmt.column_index("dictid"));
  return stmt.column_int32(col);
}

Result<std::optional<GroupDictionary>> Maintenance::choose_dict(
    const TransparentCompressConfig& config, const Names& names, const PendingGroup& group,
    std::string_view key, int64_t average) {
  using Choice = std::optional<GroupDictionary>;
  if (!group.dict_choice) {
    ROWPACK_DEBUG(kLog, "Skipping group, no dict chosen");
    return Choice();
  }
  if (key == kNoDictKey) return Choice(GroupDictionary{kNoDictId, false});

  ROWPACK_ASSIGN_OR_RETURN_CTX(const std::optional<int32_t> existing, find_dict_id(db_, key),
                               "getting dict");
  if (existing) {
    ROWPACK_DEBUG(kLog, "Found existing dictionary id={} for key={}", *existing, key);
    return Choice(GroupDictionary{*existing, false});
  }

  const int64_t target =
      maintenance::training_target_size(group.total_bytes, config.dict_size_ratio);
  if (target < config.min_dict_size_bytes_for_training) {
    ROWPACK_DEBUG(kLog,
                  "Dictionary for group '{}' would be smaller than minimum ({} * {:.3f} = {} < "
                  "{}), ignoring",
                  key, format_bytes(group.total_bytes), config.dict_size_ratio,
                  format_bytes(target), format_bytes(config.min_dict_size_bytes_for_training));
    return Choice();
  }
  const int64_t samples =
      maintenance::training_sample_count(target, config.train_dict_samples_ratio, average);
  ROWPACK_DEBUG(kLog, "Training dict for key {} of max size {}", key, format_bytes(target));
  auto trained = train_dict(config, names, key, target, samples);
  if (trained.ok()) return Choice(GroupDictionary{*trained, true});
  // The trainer refuses some groups for good (too few or too uniform
  // samples); left pending, such a group would be retried and refused in
  // every call. Its rows are compressed without a dictionary instead.
  Error error = std::move(trained).error().context("getting dict");
  if (ends_call(error)) return error;
  ROWPACK_WARN(kLog, "{}.{}: no dictionary for group {}, compressing it without one: {}",
               config.table, config.column, key, error.chain_text());
  return Choice(GroupDictionary{kNoDictId, false});
}

Status Maintenance::pace(Instant chunk_start) {
  const Instant end = now();
  // Both instants come from the same clock, so the difference is small.
  const int64_t ns = (end.secs - chunk_start.secs) * 1000000000 +
                     (static_cast<int64_t>(end.nanos) - static_cast<int64_t>(chunk_start.nanos));
  ROWPACK_ASSIGN_OR_RETURN(
      const Duration pause,
      maintenance::pacing_pause(Duration::of(std::chrono::nanoseconds(ns)), load_));
  if (pause == Duration{}) return ok_status();
  ROWPACK_DEBUG(kLog, "Sleeping {}s to keep write load at {}",
                maintenance::duration_as_secs_f32(pause), load_);
  sleep_for(pause);
  return ok_status();
}

Result<std::vector<ChunkRow>> Maintenance::read_chunk(const ChunkSql& sql, std::string_view key,
                                                      int64_t chunk_rows, int64_t from) {
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db_, sql.select));
  const auto bind = [&stmt](std::string_view name, auto&& binder) -> Status {
    ROWPACK_ASSIGN_OR_RETURN(const int index, stmt.parameter_index(name));
    return binder(index);
  };
  ROWPACK_RETURN_IF_ERROR(bind(":dictchoice", [&](int i) { return stmt.bind_text(i, key); }));
  ROWPACK_RETURN_IF_ERROR(
      bind(":chunksize", [&](int i) { return stmt.bind_int64(i, chunk_rows); }));
  ROWPACK_RETURN_IF_ERROR(bind(":from", [&](int i) { return stmt.bind_int64(i, from); }));
  std::vector<ChunkRow> rows;
  for (;;) {
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ChunkRow& r = rows.emplace_back();
    ROWPACK_ASSIGN_OR_RETURN(r.rowid, stmt.column_int64(0));
    // The bytes zstd_compress_col would see: a blob's, or the text's as
    // stored (pending values are always one or the other).
    const std::span<const std::byte> bytes = stmt.column_bytes(1);
    r.value.assign(bytes.begin(), bytes.end());
  }
  return rows;
}

Status Maintenance::encode_chunk(std::vector<ChunkRow>& rows, int32_t level, int32_t dict_id) {
  SharedCDict dict;
  if (dict_id != kNoDictId) {
    // As zstd_compress_col finds a dictionary given by id.
    const std::string schema = default_dict_schema(db_).value_or("");
    ROWPACK_ASSIGN_OR_RETURN_CTX(dict, get_encoder_dict(db_, schema, dict_id, level),
                                 "loading dictionary from int");
  }
  while (encoders_.size() < workers_.size()) {
    ROWPACK_ASSIGN_OR_RETURN(ColumnEncoder encoder, ColumnEncoder::create());
    encoders_.push_back(std::move(encoder));
  }
  for (ColumnEncoder& encoder : encoders_) {
    ROWPACK_RETURN_IF_ERROR(encoder.configure(level, dict, /*compact=*/true));
  }
  workers_.run(rows.size(), [&](unsigned worker, size_t index) {
    ChunkRow& row = rows[index];
    Status encoded = encoders_[worker].encode(row.value, row.frame);
    if (!encoded.ok()) row.failure = std::move(encoded).error();
  });
  for (ChunkRow& row : rows) {
    if (row.failure) return std::move(*row.failure);
  }
  return ok_status();
}

Result<int64_t> Maintenance::write_chunk(const ChunkSql& sql, const std::vector<ChunkRow>& rows,
                                         int32_t dict_id) {
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db_, sql.update));
  ROWPACK_ASSIGN_OR_RETURN(const int value_index, stmt.parameter_index(":value"));
  ROWPACK_ASSIGN_OR_RETURN(const int dict_index, stmt.parameter_index(":dict"));
  ROWPACK_ASSIGN_OR_RETURN(const int rowid_index, stmt.parameter_index(":rowid"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(dict_index, dict_id));
  int64_t changed = 0;
  for (const ChunkRow& row : rows) {
    ROWPACK_RETURN_IF_ERROR(stmt.bind_blob(value_index, row.frame));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(rowid_index, row.rowid));
    ROWPACK_ASSIGN_OR_RETURN(const int64_t n, stmt.execute());
    changed = maintenance::saturating_add(changed, n);
    stmt.reset();
  }
  return changed;
}

Result<ChunkOutcome> Maintenance::chunk_in_savepoint(const ChunkSql& sql,
                                                     const TransparentCompressConfig& config,
                                                     std::string_view key, int32_t dict_id,
                                                     int64_t chunk_rows, int64_t from) {
  ROWPACK_ASSIGN_OR_RETURN(std::vector<ChunkRow> rows, read_chunk(sql, key, chunk_rows, from));
  ChunkOutcome outcome;
  if (rows.empty()) return outcome;
  ROWPACK_RETURN_IF_ERROR(encode_chunk(rows, config.compression_level, dict_id));
  ROWPACK_ASSIGN_OR_RETURN(outcome.changed, write_chunk(sql, rows, dict_id));
  // A row read is no longer pending once written, so starting at the last
  // rowid itself would do as well; only the largest rowid cannot go past it.
  const int64_t last = rows.back().rowid;
  outcome.next_from = last == std::numeric_limits<int64_t>::max() ? last : last + 1;
  return outcome;
}

Result<ChunkOutcome> Maintenance::compress_chunk(const ChunkSql& sql,
                                                 const TransparentCompressConfig& config,
                                                 std::string_view key, int32_t dict_id,
                                                 int64_t chunk_rows, int64_t from) {
  ROWPACK_RETURN_IF_ERROR(execute(db_, "savepoint rowpack_chunk"));
  auto outcome = chunk_in_savepoint(sql, config, key, dict_id, chunk_rows, from);
  if (outcome.ok()) {
    Status released = execute(db_, "release rowpack_chunk");
    if (released.ok()) return outcome;
    outcome = std::move(released).error();
  }
  // Undone whole. Either statement fails only when the transaction has
  // already ended, which the caller notices by itself.
  (void)execute(db_, "rollback to rowpack_chunk");
  (void)execute(db_, "release rowpack_chunk");
  return outcome;
}

Status Maintenance::compress_group(const TransparentCompressConfig& config, const Names& names,
                                   const PendingGroup& group, std::string_view key, int32_t dict_id,
                                   int64_t chunk_rows, GroupOutcome& outcome) {
  // The outer condition of the update repeats that the row is still
  // pending: a row is compressed once, whatever its rowid name matches.
  const ChunkSql sql{
      fmt::format("select {4}, {1} from {0} where {2} is null and {3} and {4} >= :from and "
                  ":dictchoice = ({5}) order by {4} limit :chunksize",
                  names.backing, names.col, names.dictcol, names.compressible, names.rowid,
                  config.dict_chooser),
      fmt::format("update {0} set {1} = :value, {2} = :dict where {3} = :rowid and {2} is null",
                  names.backing, names.col, names.dictcol, names.rowid)};
  int64_t from = std::numeric_limits<int64_t>::min();
  for (;;) {
    const Instant chunk_start = now();
    ROWPACK_TRACE(kLog, "executing {}", sql.select);
    auto chunk = compress_chunk(sql, config, key, dict_id, chunk_rows, from);
    if (!chunk.ok()) {
      Error error =
          std::move(chunk).error().context(fmt::format("while compressing chunk for key {}", key));
      if (ends_call(error)) return error;
      outcome.failure = std::move(error);
      return ok_status();
    }
    const int64_t changed = chunk->changed;
    from = chunk->next_from;
    outcome.done = maintenance::saturating_add(outcome.done, changed);
    ROWPACK_DEBUG(kLog, "Compressed {} / {}", outcome.done, group.count);
    if (deadline_passed()) break;
    ROWPACK_RETURN_IF_ERROR(pace(chunk_start));
    if (changed == 0) break;
  }
  return ok_status();
}

Status Maintenance::log_statistics(const Names& names, const PendingGroup& group,
                                   std::string_view key, const GroupDictionary& dict, int64_t done,
                                   int64_t average) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stats,
      Statement::prepare(db_, fmt::format("select sum(length({})), count(*) from {} "
                                          "where {} = ?",
                                          names.col, names.backing, names.dictcol)));
  ROWPACK_RETURN_IF_ERROR(stats.bind_int64(1, dict.id));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, stats.step());
  if (!row) return Error("Query returned no rows");
  int64_t size_after = 0;  // NULL when every value carrying the id is NULL
  if (stats.column_type(0) != SQLITE_NULL) {
    ROWPACK_ASSIGN_OR_RETURN(size_after, stats.column_int64(0));
  }
  ROWPACK_ASSIGN_OR_RETURN(const int64_t rows_with_dict, stats.column_int64(1));
  if (dict.trained_here) {
    ROWPACK_INFO(kLog,
                 "Compressed {} rows with dict_choice={} (dict_id={}). Total size of entries "
                 "before: {}, afterwards: {}, (average: before={}, after={})",
                 done, key, dict.id, format_bytes(group.total_bytes), format_bytes(size_after),
                 format_bytes(average),
                 format_bytes(maintenance::average_size(size_after, rows_with_dict)));
  }
  return ok_status();
}

Result<GroupOutcome> Maintenance::handle_group(const TransparentCompressConfig& config,
                                               const Names& names, const PendingGroup& group,
                                               std::string_view key, int64_t average) {
  GroupOutcome outcome;
  const auto skipped = [&](Error error) -> Result<GroupOutcome> {
    if (ends_call(error)) return error;
    outcome.failure = std::move(error);
    return std::move(outcome);
  };
  auto dict = choose_dict(config, names, group, key, average);
  if (!dict.ok()) return skipped(std::move(dict).error());
  if (!*dict) return outcome;

  const int64_t chunk_rows =
      maintenance::chunk_size(config.incremental_compression_step_bytes, average);
  ROWPACK_DEBUG(kLog, "Compressing {} samples with key {} and level {}, chunksize {}", group.count,
                key, static_cast<int>(config.compression_level), chunk_rows);
  ROWPACK_RETURN_IF_ERROR(
      compress_group(config, names, group, key, (*dict)->id, chunk_rows, outcome));
  if (outcome.failure) return outcome;
  Status stats = log_statistics(names, group, key, **dict, outcome.done, average);
  if (!stats.ok()) return skipped(std::move(stats).error());
  return outcome;
}

Result<bool> Maintenance::run_config(const TransparentCompressConfig& config) {
  const auto skipped = [&](Error error) -> Result<bool> {
    if (ends_call(error)) return error;
    ROWPACK_WARN(kLog, "{}.{}: skipping this compressed column: {}", config.table, config.column,
                 error.chain_text());
    return false;
  };
  auto prepared = names_for(config);
  if (!prepared.ok()) return skipped(std::move(prepared).error());
  const Names& names = *prepared;
  auto pending = pending_groups(config, names);
  if (!pending.ok()) return skipped(std::move(pending).error());
  const std::vector<PendingGroup>& groups = *pending;

  int64_t rows_to_compress = 0;
  int64_t bytes_to_compress = 0;
  for (const PendingGroup& group : groups) {
    if (!group.dict_choice) continue;
    rows_to_compress = maintenance::saturating_add(rows_to_compress, group.count);
    bytes_to_compress = maintenance::saturating_add(bytes_to_compress, group.total_bytes);
  }
  ROWPACK_INFO(kLog, "{}.{}: Total {} rows ({}) to potentially compress (split in {} groups).",
               config.table, config.column, rows_to_compress, format_bytes(bytes_to_compress),
               groups.size());

  int64_t rows_handled = 0;
  int64_t bytes_handled = 0;
  for (const PendingGroup& group : groups) {
    const std::string_view key =
        group.dict_choice ? std::string_view(*group.dict_choice) : kNullKeyText;
    const int64_t average = maintenance::average_size(group.total_bytes, group.count);
    ROWPACK_DEBUG(kLog, "looking at group={}, has {} rows with {} average size ({} total)", key,
                  group.count, format_bytes(average), format_bytes(group.total_bytes));

    ROWPACK_ASSIGN_OR_RETURN(const GroupOutcome outcome,
                             handle_group(config, names, group, key, average));
    if (outcome.failure) {
      ROWPACK_WARN(kLog, "{}.{}: skipping group {}: {}", config.table, config.column, key,
                   outcome.failure->chain_text());
    }
    const int64_t done = outcome.done;

    rows_handled = maintenance::saturating_add(rows_handled, done);
    bytes_handled = maintenance::saturating_add(
        bytes_handled, maintenance::bytes_handled_estimate(group.total_bytes, done, group.count));
    if (done > 0) {
      ROWPACK_INFO(kLog, "Handled {} / {} rows  ({} / {})", rows_handled, rows_to_compress,
                   format_bytes(bytes_handled), format_bytes(bytes_to_compress));
    }
    if (deadline_passed()) {
      ROWPACK_INFO(kLog,
                   "time limit of {:.1f}s reached, stopping with more maintenance work pending",
                   time_limit_);
      return true;
    }
  }
  return false;
}

// Set while a maintenance call runs on this thread. A dict_chooser may call
// any SQL function, this one included, and the group query evaluates it for
// every pending row: a nested call would run the same query again, and so
// on until the host's stack runs out.
thread_local bool t_maintenance_running = false;

class RunningGuard {
 public:
  RunningGuard() { t_maintenance_running = true; }
  ~RunningGuard() { t_maintenance_running = false; }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
};

}  // namespace

Result<Value> zstd_incremental_maintenance(Call& call) {
  if (t_maintenance_running) {
    return Error(
        "zstd_incremental_maintenance cannot run inside another zstd_incremental_maintenance "
        "call (is it used in a dict_chooser?)");
  }
  const RunningGuard running;
  ROWPACK_ASSIGN_OR_RETURN(const double time_limit, time_limit_argument(call));
  ROWPACK_ASSIGN_OR_RETURN(const float load, target_load_argument(call));
  ROWPACK_ASSIGN_OR_RETURN(const unsigned threads, threads_argument(call));
  if (time_limit < 0 || time_limit > kMaxTimeLimitSecs) return Error("time too large");
  // A load of zero or less (or NaN) would make every pause infinite or
  // meaningless; refuse it before anything is written.
  if (!(load > 0)) return Error("target db load must be greater than 0");

  ROWPACK_ASSIGN_OR_RETURN(const Instant deadline, maintenance::deadline_after(now(), time_limit));

  sqlite3* db = call.db();
  ROWPACK_RETURN_IF_ERROR(check_pragmas(db));
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<TransparentCompressConfig> configs, load_configs(db));

  Maintenance maintenance(db, deadline, time_limit, load, threads);
  for (const TransparentCompressConfig& config : configs) {
    ROWPACK_ASSIGN_OR_RETURN(const bool stopped, maintenance.run_config(config));
    if (stopped) return Value(int64_t{1});
  }
  ROWPACK_INFO(kLog, "All maintenance work completed!");
  return Value(int64_t{0});
}

}  // namespace rowpack

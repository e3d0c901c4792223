// zstd_incremental_maintenance: compresses the pending rows of every
// configured column with one dictionary per chooser value, in chunks,
// pausing between chunks to hold the caller's target write load, until the
// work is done or the time limit has passed.
//
// One pass over the pending rows groups them (pending_rows.h). Each group
// then gets its dictionary: found, trained from the group's own rows, or
// none. The groups that have one are compressed together: a chunk reads the
// next pending rows in rowid order, starting after the previous chunk's,
// and compresses each with its group's dictionary. The groups' rows
// interleave in the table, so going group by group would read and rewrite
// every page once per group; this way a pending row is read a bounded
// number of times and a page written about once per call.
//
// The values are compressed outside SQLite, by the calling thread and, when
// the caller asks for more threads, by helper threads, each with its own
// context and all sharing the prepared dictionaries; they produce the frames
// zstd_compress_col gives. Only the calling thread touches the connection:
// it writes the frames back by rowid. Each chunk runs in a savepoint of its
// own, so that it is written whole or not at all, inside whatever
// transaction the calling statement runs in.
//
// Every statement is formatted and prepared anew and finalized after use.
// The listing of a column that the deadline stopped is kept for the next
// call on the connection (listing_memory.h), so that a caller who slices
// the work does not pay for listing every pending row in every slice.
//
// Only rows that are still pending are ever written: their dictionary id is
// NULL and their value has the storage class the view turns compressed values
// back into (text for a column of text affinity, blob otherwise). Anything
// else (NULLs, numbers, a blob in a text column, a text in a blob column)
// stays as it is, for good. Rows are addressed by a rowid name that no column
// of the backing table shadows.
//
// A configuration or group that cannot be worked on is logged and skipped
// (a chunk that fails on one row is undone and tried again without that
// row's group), so that one dropped table or odd value does not hold up all
// others; only
// failures of the connection or its transaction end the call
// (maintenance_failure.h).
#include "maintenance/incremental_maintenance.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "codec/compress.h"
#include "common/text.h"
#include "dictionaries/dict_cache.h"
#include "dictionaries/dict_schema.h"
#include "dictionaries/dict_table.h"
#include "log/logger.h"
#include "maintenance/listing_memory.h"
#include "maintenance/maintenance_failure.h"
#include "maintenance/maintenance_workers.h"
#include "maintenance/pending_rows.h"
#include "rules/config.h"
#include "rules/maintenance_math.h"
#include "rules/names.h"
#include "rules/sql_text.h"
#include "schema/config_table.h"
#include "schema/introspection.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

using maintenance::Duration;
using maintenance::Instant;

constexpr std::string_view kLog = log::kTransparent;
constexpr double kDefaultTimeLimitSecs = 100000000.0;
constexpr double kMaxTimeLimitSecs = 1e100;
constexpr std::string_view kNullKeyText = "[null]";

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
Result<unsigned> threads_argument(const Call& call, int index = 2) {
  if (call.argc() <= index || call.type(index) == SQLITE_NULL) return 1U;
  ROWPACK_ASSIGN_OR_RETURN_CTX(const int64_t threads, call.int64(index),
                               "could not get threads argument");
  if (threads < 0 || threads > maintenance::kMaxThreads) {
    return Error(
        fmt::format("threads must be between 0 (all cores) and {}", maintenance::kMaxThreads));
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

// The dictionary a group is compressed with; no value means the group is
// skipped in this call.
struct GroupDictionary {
  int32_t id = 0;
  bool trained_here = false;
};

// A group whose rows this call compresses: its dictionary, prepared for the
// encoders, and the rows its chunks have changed so far.
struct ActiveGroup {
  const PendingGroup* pending = nullptr;
  std::string_view key;
  GroupDictionary dict;
  int64_t average = 0;
  SharedCDict prepared;  // null: no dictionary (id -1)
  int64_t done = 0;
  bool failed = false;  // skipped for the rest of the call
};

// A pending value read by the calling thread, the group it belongs to, and
// its frame once a worker has compressed it.
struct ChunkRow {
  int64_t rowid = 0;
  size_t group = 0;  // index into the active groups
  std::vector<std::byte> value;
  std::vector<std::byte> frame;
  std::optional<Error> failure;
};

// A chunk that failed, and the group of the row it failed on, when the
// failure belongs to one row.
struct ChunkFailure {
  Error error;
  std::optional<size_t> group;
};

// Where the next chunk's rows come from. When the listing holds every row
// of the groups that are compressed, chunks read exactly those rows, by
// rowid, so the rows that the call leaves alone (no dictionary, a group too
// small to train) are never read again however many lie in front; otherwise
// chunks scan the pending rows in rowid order from `from` on.
struct ChunkCursor {
  std::span<const int64_t> listed;  // ascending; empty: scanning
  size_t next = 0;                  // into listed
  int64_t from = std::numeric_limits<int64_t>::min();
  bool at_end = false;
  std::optional<int64_t> reached;  // the last rowid a chunk got to

  // Takes up after `rowid`, which an earlier call's chunks reached.
  void resume_after(int64_t rowid) {
    reached = rowid;
    if (!listed.empty()) {
      next = static_cast<size_t>(std::upper_bound(listed.begin(), listed.end(), rowid) -
                                 listed.begin());
      at_end = next == listed.size();
    } else if (rowid == std::numeric_limits<int64_t>::max()) {
      at_end = true;
    } else {
      from = rowid + 1;
    }
  }
};

// How far the chunks of a configuration got through its listing.
struct ChunkProgress {
  std::vector<std::string> groups;      // the keys of the groups compressed together
  std::optional<int64_t> resume_after;  // the last rowid reached; nothing before any chunk
  bool exhausted = false;               // no listed row of those groups is left
};

// The statements of a configuration's chunks: reading by a scan from a
// rowid on, or by a list of rowids; writing back by rowid.
struct ChunkSql {
  std::string scan;
  std::string listed;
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

// The dictionary a group without one gets trained: its size and the number
// of samples drawn for it. Nothing when the group holds too little data.
struct TrainingPlan {
  int64_t target = 0;
  int64_t samples = 0;
};

std::optional<TrainingPlan> training_plan(const TransparentCompressConfig& config,
                                          const PendingGroup& group, std::string_view key,
                                          int64_t average) {
  const int64_t target = maintenance::training_target_size(
      group.total_bytes, config.dict_size_ratio, config.max_dict_size_bytes);
  if (target < config.min_dict_size_bytes_for_training) {
    ROWPACK_DEBUG(kLog,
                  "Dictionary for group '{}' would be smaller than minimum ({} * {:.3f} = {} < "
                  "{}), ignoring",
                  key, format_bytes(group.total_bytes), config.dict_size_ratio,
                  format_bytes(target), format_bytes(config.min_dict_size_bytes_for_training));
    return std::nullopt;
  }
  return TrainingPlan{
      target, maintenance::training_sample_count(target, config.train_dict_samples_ratio, average)};
}

// Where zstd_collect_training_samples leaves the samples for
// zstd_train_collected_samples: the connection's temp database, which no
// other connection locks.
constexpr std::string_view kTrainingSamplesTable = "_zstd_training_samples";

void warn_group_skipped(const TransparentCompressConfig& config, std::string_view key,
                        const Error& error) {
  ROWPACK_WARN(kLog, "{}.{}: skipping group {}: {}", config.table, config.column, key,
               error.chain_text());
}

// Rows given by rowid (a JSON array bound to `param`) that are still
// pending. The unary + keeps the planner on the rowid lookups rather than
// the dictionary-id index, which would mean a pass over every pending row.
std::string listed_pending(const Names& names, std::string_view param) {
  return fmt::format("{} in (select value from json_each({})) and +{} is null", names.rowid, param,
                     names.dictcol);
}

// The rowids of a group as a JSON array, for json_each.
std::string json_rowids(std::span<const int64_t> rowids) {
  std::string json;
  json.reserve(rowids.size() * 8 + 2);
  json += '[';
  for (size_t i = 0; i < rowids.size(); ++i) {
    if (i > 0) json += ',';
    fmt::format_to(std::back_inserter(json), "{}", rowids[i]);
  }
  json += ']';
  return json;
}

// `count` of `rowids` drawn at random, each as likely as any other, in the
// order they come (std::sample keeps it).
std::vector<int64_t> draw_rowids(std::span<const int64_t> rowids, int64_t count) {
  uint64_t seed = 0;
  sqlite3_randomness(sizeof seed, &seed);
  std::mt19937_64 engine(seed);
  std::vector<int64_t> drawn;
  drawn.reserve(static_cast<size_t>(std::max<int64_t>(count, 0)));
  std::sample(rowids.begin(), rowids.end(), std::back_inserter(drawn), count, engine);
  return drawn;
}

class Maintenance {
 public:
  Maintenance(sqlite3* db, Instant deadline, const MaintenanceRequest& request)
      : db_(db),
        deadline_(deadline),
        time_limit_(request.time_limit_secs),
        load_(request.target_load),
        max_listed_rows_(request.max_listed_rows),
        autocommit_(sqlite3_get_autocommit(db)),
        workers_(request.threads) {}

  // true when the deadline stopped the work. An error ends the call; a
  // configuration that merely cannot be worked on is skipped with a warning.
  Result<bool> run_config(const TransparentCompressConfig& config);
  // Copies the samples of every group of `config` that the next call would
  // train a dictionary for into the temp sample table; the number of groups.
  Result<int64_t> collect_samples(const TransparentCompressConfig& config);

 private:
  bool deadline_passed() const { return now() > deadline_; }
  bool ends_call(const Error& error) const {
    return maintenance::ends_call(error, sqlite3_get_autocommit(db_) != autocommit_);
  }

  Result<Names> names_for(const TransparentCompressConfig& config);
  // Fails only when the check itself failed.
  Status warn_if_triggers_predate_reports(const TransparentCompressConfig& config);
  Result<PendingRows> pending_rows(const TransparentCompressConfig& config, const Names& names);
  Result<std::optional<GroupDictionary>> choose_dict(const TransparentCompressConfig& config,
                                                     const Names& names, const PendingGroup& group,
                                                     std::string_view key, int64_t average);
  Result<int32_t> train_dict(const TransparentCompressConfig& config, const Names& names,
                             const PendingGroup& group, std::string_view key, int64_t target,
                             int64_t samples);
  // The rows of `group` a training reads: a condition on the backing table
  // and its parameters, bound from index `first`.
  std::string group_rows(const Names& names, const PendingGroup& group,
                         const TransparentCompressConfig& config) const;
  // Binds group_rows' parameters from index `first`; the index after them.
  Result<int> bind_group_rows(Statement& stmt, int first, const PendingGroup& group,
                              std::string_view key) const;
  // Compresses the pending rows of all active groups in rowid order, chunk
  // by chunk, taking up where `progress` says an earlier call stopped when
  // it went through the same groups, and leaving there how far it got; true
  // when the deadline stopped it. A failure that concerns one group skips
  // that group; an error ends the call.
  Result<bool> compress_groups(const TransparentCompressConfig& config, const Names& names,
                               std::vector<ActiveGroup>& active, ChunkProgress& progress);
  // Chooses the groups' dictionaries and compresses, as far as the deadline
  // lets it; true when the deadline stopped it.
  Result<bool> work_on_listing(const TransparentCompressConfig& config, const Names& names,
                               const PendingRows& pending, ChunkProgress& progress);
  void skip_group(const TransparentCompressConfig& config, ActiveGroup& group, const Error& error);
  // The summary line of a group whose dictionary this call trained.
  Status log_trained_summary(const Names& names, const ActiveGroup& group);
  // Reads, compresses and writes back one chunk in a savepoint of its own.
  std::variant<ChunkCursor, ChunkFailure> compress_chunk(const ChunkSql& sql,
                                                         const TransparentCompressConfig& config,
                                                         std::vector<ActiveGroup>& active,
                                                         int64_t chunk_rows,
                                                         const ChunkCursor& cursor);
  std::optional<ChunkFailure> chunk_in_savepoint(const ChunkSql& sql,
                                                 const TransparentCompressConfig& config,
                                                 std::vector<ActiveGroup>& active,
                                                 std::vector<ChunkRow>& rows);
  Result<SharedCDict> encoder_dict(const TransparentCompressConfig& config, int32_t id);
  std::optional<ChunkFailure> refresh_dictionaries(const TransparentCompressConfig& config,
                                                   std::vector<ActiveGroup>& active,
                                                   const std::vector<ChunkRow>& rows);
  // Reads the chunk's rows at `cursor`, keeping those of active groups, and
  // moves `cursor` past them.
  Result<std::vector<ChunkRow>> read_chunk(const ChunkSql& sql, int64_t chunk_rows,
                                           ChunkCursor& cursor);
  std::optional<ChunkFailure> encode_chunk(std::vector<ChunkRow>& rows, int32_t level,
                                           const std::vector<ActiveGroup>& active);
  std::optional<ChunkFailure> write_chunk(const ChunkSql& sql,
                                          const TransparentCompressConfig& config,
                                          const std::vector<ChunkRow>& rows,
                                          std::vector<ActiveGroup>& active);
  Status pace(Instant chunk_start);

  sqlite3* db_;
  Instant deadline_;
  double time_limit_;
  float load_;
  size_t max_listed_rows_;
  int autocommit_;  // as the call found it
  maintenance::Workers workers_;
  std::vector<ColumnEncoder> encoders_;  // one per worker, made on first use
  // The active groups by key, for the rows a chunk reads.
  std::unordered_map<std::string_view, size_t, StringHash, std::equal_to<>> active_by_key_;
};

Status Maintenance::warn_if_triggers_predate_reports(const TransparentCompressConfig& config) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db_,
                         "select count(*) from sqlite_master where type = 'trigger' and name in "
                         "(?, ?, ?) and instr(sql, 'zstd_report_write(') = 0"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, insert_trigger_name(config.table)));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(2, delete_trigger_name(config.table)));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(3, update_trigger_name(config.table)));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return Error("Query returned no rows");
  ROWPACK_ASSIGN_OR_RETURN(const int64_t count, stmt.column_int64(0));
  // Triggers made by an earlier version write correctly but leave the ids
  // and counts of a plain view; the refresh makes them anew.
  if (count > 0) {
    ROWPACK_WARN(kLog,
                 "{}: its triggers were made by an earlier version of rowpack, so writes through "
                 "it do not report ids and row counts: run select zstd_refresh_transparent('{}')",
                 config.table, config.table);
  }
  // A table created after enabling with a foreign key to the table's name
  // references the view; SQLite reports that far from here, on every write
  // to it, as "foreign key mismatch".
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<std::string> referencing,
                           tables_referencing(db_, config.table));
  if (!referencing.empty()) {
    ROWPACK_WARN(kLog,
                 "{}: the foreign keys of {} reference the view {}, which SQLite answers with "
                 "\"foreign key mismatch\": run select zstd_refresh_transparent('{}') to move "
                 "them to its backing table",
                 config.table, join(referencing, ", "), config.table, config.table);
  }
  return ok_status();
}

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
    // SQLite matches column names without regard to ASCII case.
    if (equal_ignoring_ascii_case(name, config.column)) declared_type = std::string(type);
    columns.emplace_back(name);
  }
  if (columns.empty()) {
    if (auto renamed = renamed_backing_table(db_, config.table)) {
      return Error(renamed_backing_message(config.table, *renamed));
    }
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

Result<PendingRows> Maintenance::pending_rows(const TransparentCompressConfig& config,
                                              const Names& names) {
  return list_pending_rows(db_,
                           PendingRowsQuery{names.backing, names.col, names.dictcol, names.rowid,
                                            names.compressible, config.dict_chooser},
                           max_listed_rows_);
}

Result<int32_t> Maintenance::train_dict(const TransparentCompressConfig& config, const Names& names,
                                        const PendingGroup& group, std::string_view key,
                                        int64_t target, int64_t samples) {
  // With helper threads, the trainer gets as many threads (its own).
  const unsigned threads = workers_.size();
  const std::string sql = fmt::format(
      "select zstd_train_dict_and_save({}, ?, ?, ?{}) as dictid from {} where {}", names.col,
      threads > 1 ? ", ?" : "", names.backing, group_rows(names, group, config));
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db_, sql));
  int index = 0;
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(++index, target));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(++index, samples));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(++index, key));
  if (threads > 1) ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(++index, threads));
  ROWPACK_RETURN_IF_ERROR(bind_group_rows(stmt, index + 1, group, key));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return Error("Query returned no rows");
  ROWPACK_ASSIGN_OR_RETURN(const int col, stmt.column_index("dictid"));
  return stmt.column_int32(col);
}

std::string Maintenance::group_rows(const Names& names, const PendingGroup& group,
                                    const TransparentCompressConfig& config) const {
  // A group whose rows are all listed is read by rowid, in rowid order: the
  // trainer sees the rows a scan would give it, in the same order, without
  // a pass over the other groups' rows.
  const std::string by_rowid =
      group.all_listed() ? listed_pending(names, "?") : fmt::format("{} is null", names.dictcol);
  return fmt::format("{} and {} and ? = cast(({}) as text)", by_rowid, names.compressible,
                     config.dict_chooser);
}

Result<int> Maintenance::bind_group_rows(Statement& stmt, int first, const PendingGroup& group,
                                         std::string_view key) const {
  int index = first;
  if (group.all_listed()) {
    ROWPACK_RETURN_IF_ERROR(stmt.bind_text(index++, json_rowids(group.rowids)));
  }
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(index++, key));
  return index;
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

  const std::optional<TrainingPlan> plan = training_plan(config, group, key, average);
  if (!plan) return Choice();
  ROWPACK_DEBUG(kLog, "Training dict for key {} of max size {}", key, format_bytes(plan->target));
  auto trained = train_dict(config, names, group, key, plan->target, plan->samples);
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
  ROWPACK_ASSIGN_OR_RETURN(Duration pause, maintenance::pacing_pause(
                                               maintenance::time_between(chunk_start, end), load_));
  // The time limit bounds the call: a pause ends at the deadline at the
  // latest, and the caller stops there.
  pause = std::min(pause, maintenance::time_between(end, deadline_));
  if (pause <= maintenance::kMinPause) return ok_status();
  ROWPACK_DEBUG(kLog, "Sleeping {}s to keep write load at {}",
                maintenance::duration_as_secs_f32(pause), load_);
  sleep_for(pause);
  return ok_status();
}

Result<std::vector<ChunkRow>> Maintenance::read_chunk(const ChunkSql& sql, int64_t chunk_rows,
                                                      ChunkCursor& cursor) {
  const bool listing = !cursor.listed.empty();
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt,
                           Statement::prepare(db_, listing ? sql.listed : sql.scan));
  size_t taken = 0;
  if (listing) {
    // chunk_rows is at least 1 and may exceed what size_t holds.
    const size_t left = cursor.listed.size() - cursor.next;
    taken = static_cast<uint64_t>(chunk_rows) < left ? static_cast<size_t>(chunk_rows) : left;
    ROWPACK_ASSIGN_OR_RETURN(const int rowids_index, stmt.parameter_index(":rowids"));
    ROWPACK_RETURN_IF_ERROR(
        stmt.bind_text(rowids_index, json_rowids(cursor.listed.subspan(cursor.next, taken))));
  } else {
    ROWPACK_ASSIGN_OR_RETURN(const int size_index, stmt.parameter_index(":chunksize"));
    ROWPACK_ASSIGN_OR_RETURN(const int from_index, stmt.parameter_index(":from"));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(size_index, chunk_rows));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(from_index, cursor.from));
  }
  std::vector<ChunkRow> rows;
  size_t read = 0;
  int64_t last = cursor.from;
  for (;;) {
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ++read;
    ROWPACK_ASSIGN_OR_RETURN(last, stmt.column_int64(0));
    // Rows of the groups this call leaves alone (no dictionary chosen, too
    // small to train, skipped after a failure) are passed over, as are rows
    // whose chooser value names no group.
    const ChooserKey key = chooser_key(stmt, 2);
    if (key.kind != ChooserKey::Kind::Key) continue;
    const auto found = active_by_key_.find(key.key);
    if (found == active_by_key_.end()) continue;
    // Compressed, such a text would read back altered: it stays as stored.
    if (!stmt.column_text_converts_exactly(1)) {
      ROWPACK_WARN(kLog,
                   "rowid {} stays uncompressed: its text holds an unpaired UTF-16 surrogate, "
                   "which compression would alter",
                   last);
      continue;
    }
    ChunkRow& r = rows.emplace_back();
    r.rowid = last;
    r.group = found->second;
    // The bytes zstd_compress_col would see: a blob's, or the text's as
    // stored (pending values are always one or the other).
    const std::span<const std::byte> bytes = stmt.column_bytes(1);
    r.value.assign(bytes.begin(), bytes.end());
  }
  if (listing) {
    cursor.next += taken;
    cursor.at_end = cursor.next == cursor.listed.size();
    if (taken > 0) cursor.reached = cursor.listed[cursor.next - 1];
  } else {
    if (read > 0) cursor.reached = last;
    // The chunk that finds no row ends the work, as does the one that read
    // the largest rowid there can be: a row there that was passed over would
    // otherwise be read again by every chunk.
    cursor.at_end = read == 0 || last == std::numeric_limits<int64_t>::max();
    cursor.from = last + (cursor.at_end ? 0 : 1);
  }
  return rows;
}

std::optional<ChunkFailure> Maintenance::encode_chunk(std::vector<ChunkRow>& rows, int32_t level,
                                                      const std::vector<ActiveGroup>& active) {
  while (encoders_.size() < workers_.size()) {
    auto encoder = ColumnEncoder::create();
    if (!encoder.ok()) return ChunkFailure{std::move(encoder).error(), std::nullopt};
    encoders_.push_back(std::move(*encoder));
  }
  // The rows are taken group by group, so that an encoder is set up for a
  // dictionary once per run of its rows rather than once per row.
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return rows[a].group < rows[b].group; });
  std::vector<std::optional<size_t>> configured(encoders_.size());
  Status ran = workers_.run(order.size(), [&](unsigned worker, size_t index) {
    ChunkRow& row = rows[order[index]];
    if (configured[worker] != row.group) {
      Status set = encoders_[worker].configure(level, active[row.group].prepared, /*compact=*/true);
      if (!set.ok()) {
        configured[worker].reset();
        row.failure = std::move(set).error();
        return;
      }
      configured[worker] = row.group;
    }
    Status encoded = encoders_[worker].encode(row.value, row.frame);
    if (!encoded.ok()) row.failure = std::move(encoded).error();
  });
  if (!ran.ok()) return ChunkFailure{std::move(ran).error(), std::nullopt};
  for (ChunkRow& row : rows) {
    if (row.failure) return ChunkFailure{std::move(*row.failure), row.group};
  }
  return std::nullopt;
}

std::optional<ChunkFailure> Maintenance::write_chunk(const ChunkSql& sql,
                                                     const TransparentCompressConfig& config,
                                                     const std::vector<ChunkRow>& rows,
                                                     std::vector<ActiveGroup>& active) {
  const size_t first_group = rows.front().group;
  auto stmt = Statement::prepare(db_, sql.update);
  if (!stmt.ok()) return ChunkFailure{std::move(stmt).error(), first_group};
  auto value_index = stmt->parameter_index(":value");
  auto dict_index = stmt->parameter_index(":dict");
  auto rowid_index = stmt->parameter_index(":rowid");
  for (auto* index : {&value_index, &dict_index, &rowid_index}) {
    if (!index->ok()) return ChunkFailure{std::move(*index).error(), first_group};
  }
  for (const ChunkRow& row : rows) {
    ActiveGroup& group = active[row.group];
    Status bound = stmt->bind_blob(*value_index, row.frame);
    if (bound.ok()) bound = stmt->bind_int64(*dict_index, group.dict.id);
    if (bound.ok()) bound = stmt->bind_int64(*rowid_index, row.rowid);
    Result<int64_t> changed =
        bound.ok() ? stmt->execute() : Result<int64_t>(std::move(bound).error());
    stmt->reset();
    if (!changed.ok()) {
      // A frame larger than the connection lets a value be (an incompressible
      // value near the limit) concerns its row alone: the row keeps its
      // value uncompressed, and the rest of the chunk goes on.
      const Error& error = changed.error();
      if (error.sqlite_code() && (*error.sqlite_code() & 0xff) == SQLITE_TOOBIG) {
        ROWPACK_WARN(kLog,
                     "{}.{}: rowid {} stays uncompressed: its compressed form ({} bytes) is too "
                     "big to store: {}",
                     config.table, config.column, row.rowid, row.frame.size(), error.chain_text());
        continue;
      }
      return ChunkFailure{std::move(changed).error(), row.group};
    }
    group.done = maintenance::saturating_add(group.done, *changed);
  }
  return std::nullopt;
}

Result<SharedCDict> Maintenance::encoder_dict(const TransparentCompressConfig& config, int32_t id) {
  // As zstd_compress_col finds a dictionary given by id.
  const std::string schema = default_dict_schema(db_).value_or("");
  auto prepared = get_encoder_dict(db_, schema, id, config.compression_level);
  if (!prepared.ok()) return std::move(prepared).error().context("loading dictionary from int");
  return prepared;
}

std::optional<ChunkFailure> Maintenance::refresh_dictionaries(
    const TransparentCompressConfig& config, std::vector<ActiveGroup>& active,
    const std::vector<ChunkRow>& rows) {
  // Between two chunks another connection may have changed the row an id
  // names; looked up again in the chunk's own transaction, the cache hands
  // out only a dictionary that matches the row now, as it does for
  // zstd_compress_col.
  std::vector<bool> seen(active.size());
  for (const ChunkRow& row : rows) {
    ActiveGroup& group = active[row.group];
    if (seen[row.group] || group.dict.id == kNoDictId) continue;
    seen[row.group] = true;
    auto prepared = encoder_dict(config, group.dict.id);
    if (!prepared.ok()) return ChunkFailure{std::move(prepared).error(), row.group};
    group.prepared = std::move(*prepared);
  }
  return std::nullopt;
}

std::optional<ChunkFailure> Maintenance::chunk_in_savepoint(const ChunkSql& sql,
                                                            const TransparentCompressConfig& config,
                                                            std::vector<ActiveGroup>& active,
                                                            std::vector<ChunkRow>& rows) {
  if (auto failed = refresh_dictionaries(config, active, rows)) return failed;
  if (auto failed = encode_chunk(rows, config.compression_level, active)) return failed;
  return write_chunk(sql, config, rows, active);
}

std::variant<ChunkCursor, ChunkFailure> Maintenance::compress_chunk(
    const ChunkSql& sql, const TransparentCompressConfig& config, std::vector<ActiveGroup>& active,
    int64_t chunk_rows, const ChunkCursor& cursor) {
  // The rows are read inside the savepoint: written back, they must still
  // be the values that were compressed.
  Status begun = execute(db_, "savepoint rowpack_chunk");
  if (!begun.ok()) return ChunkFailure{std::move(begun).error(), std::nullopt};
  std::vector<int64_t> done_before;
  done_before.reserve(active.size());
  for (const ActiveGroup& group : active) done_before.push_back(group.done);
  ChunkCursor after = cursor;
  std::optional<ChunkFailure> failure;
  auto rows = read_chunk(sql, chunk_rows, after);
  if (!rows.ok()) {
    failure = ChunkFailure{std::move(rows).error(), std::nullopt};
  } else {
    if (!rows->empty()) failure = chunk_in_savepoint(sql, config, active, *rows);
    if (!failure) {
      Status released = execute(db_, "release rowpack_chunk");
      if (released.ok()) return after;  // where the next chunk starts
      failure = ChunkFailure{std::move(released).error(), std::nullopt};
    }
  }
  // Undone whole, and so are the counts. Either statement fails only when
  // the transaction has already ended, which the caller notices by itself.
  (void)execute_unchecked(db_, "rollback to rowpack_chunk");
  (void)execute_unchecked(db_, "release rowpack_chunk");
  for (size_t i = 0; i < active.size(); ++i) active[i].done = done_before[i];
  return std::move(*failure);
}

Status Maintenance::log_trained_summary(const Names& names, const ActiveGroup& group) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stats,
      Statement::prepare(db_, fmt::format("select sum(length({})), count(*) from {} "
                                          "where {} = ?",
                                          names.col, names.backing, names.dictcol)));
  ROWPACK_RETURN_IF_ERROR(stats.bind_int64(1, group.dict.id));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, stats.step());
  if (!row) return Error("Query returned no rows");
  int64_t size_after = 0;  // NULL when every value carrying the id is NULL
  if (stats.column_type(0) != SQLITE_NULL) {
    ROWPACK_ASSIGN_OR_RETURN(size_after, stats.column_int64(0));
  }
  ROWPACK_ASSIGN_OR_RETURN(const int64_t rows_with_dict, stats.column_int64(1));
  ROWPACK_INFO(kLog,
               "Compressed {} rows with dict_choice={} (dict_id={}). Total size of entries "
               "before: {}, afterwards: {}, (average: before={}, after={})",
               group.done, group.key, group.dict.id, format_bytes(group.pending->total_bytes),
               format_bytes(size_after), format_bytes(group.average),
               format_bytes(maintenance::average_size(size_after, rows_with_dict)));
  return ok_status();
}

void Maintenance::skip_group(const TransparentCompressConfig& config, ActiveGroup& group,
                             const Error& error) {
  group.failed = true;
  active_by_key_.erase(group.key);
  warn_group_skipped(config, group.key, error);
}

Result<bool> Maintenance::compress_groups(const TransparentCompressConfig& config,
                                          const Names& names, std::vector<ActiveGroup>& active,
                                          ChunkProgress& progress) {
  const auto chunk_error = [](Error error, std::string_view key) {
    return std::move(error).context(fmt::format("while compressing chunk for key {}", key));
  };
  active_by_key_.clear();
  int64_t count = 0;
  int64_t total_bytes = 0;
  for (size_t i = 0; i < active.size(); ++i) {
    ActiveGroup& group = active[i];
    // A group whose dictionary cannot be loaded is skipped before the chunk
    // size is set from the groups that remain (each chunk loads them again).
    if (group.dict.id != kNoDictId) {
      auto prepared = encoder_dict(config, group.dict.id);
      if (!prepared.ok()) {
        Error error = chunk_error(std::move(prepared).error(), group.key);
        if (ends_call(error)) return error;
        skip_group(config, group, error);
        continue;
      }
      group.prepared = std::move(*prepared);
    }
    active_by_key_.emplace(group.key, i);
    count = maintenance::saturating_add(count, group.pending->count);
    total_bytes = maintenance::saturating_add(total_bytes, group.pending->total_bytes);
  }
  if (active_by_key_.empty()) {
    progress.exhausted = true;
    return false;
  }

  // One chunk holds about a step's worth of the active groups' values,
  // whichever groups its rows belong to.
  const int64_t chunk_rows = maintenance::chunk_size(config.incremental_compression_step_bytes,
                                                     maintenance::average_size(total_bytes, count));
  for (const ActiveGroup& group : active) {
    if (group.failed) continue;
    ROWPACK_DEBUG(kLog, "Compressing {} samples with key {} and level {}, chunksize {}",
                  group.pending->count, group.key, static_cast<int>(config.compression_level),
                  chunk_rows);
  }
  // The groups' rows interleave in the table; taking them in rowid order,
  // all groups together, writes each page once per call rather than once
  // per group. The reading statement repeats that the row is pending and
  // the update that it still is: a row is compressed once, whatever its
  // rowid name matches.
  const ChunkSql sql{
      fmt::format("select {4}, {1}, ({5}) from {0} where {2} is null and {3} and {4} >= :from "
                  "order by {4} limit :chunksize",
                  names.backing, names.col, names.dictcol, names.compressible, names.rowid,
                  config.dict_chooser),
      fmt::format("select {}, {}, ({}) from {} where {} and {} order by {}", names.rowid, names.col,
                  config.dict_chooser, names.backing, listed_pending(names, ":rowids"),
                  names.compressible, names.rowid),
      fmt::format("update {0} set {1} = :value, {2} = :dict where {3} = :rowid and {2} is null",
                  names.backing, names.col, names.dictcol, names.rowid)};
  std::vector<int64_t> listed;
  if (std::all_of(active.begin(), active.end(),
                  [](const ActiveGroup& g) { return g.failed || g.pending->all_listed(); })) {
    for (const ActiveGroup& group : active) {
      if (group.failed) continue;
      listed.insert(listed.end(), group.pending->rowids.begin(), group.pending->rowids.end());
    }
    std::sort(listed.begin(), listed.end());
  }
  ChunkCursor cursor;
  cursor.listed = listed;
  std::vector<std::string> keys;
  for (const ActiveGroup& group : active) {
    if (!group.failed) keys.emplace_back(group.key);
  }
  // Another set of groups interleaves differently: their rows before the
  // position may not have been visited.
  if (progress.resume_after && keys == progress.groups) cursor.resume_after(*progress.resume_after);
  progress.groups = std::move(keys);
  const auto stop = [&](bool deadline) {
    progress.resume_after = cursor.reached;
    progress.exhausted = cursor.at_end || active_by_key_.empty();
    return deadline;
  };
  while (!active_by_key_.empty() && !cursor.at_end) {
    const Instant chunk_start = now();
    ROWPACK_TRACE(kLog, "executing {}", cursor.listed.empty() ? sql.scan : sql.listed);
    auto chunk = compress_chunk(sql, config, active, chunk_rows, cursor);
    if (auto* failure = std::get_if<ChunkFailure>(&chunk)) {
      // The chunk is undone; a failure of one row's group skips that group
      // and the chunk is tried again without it, any other skips them all.
      const auto first_active = std::find_if(active.begin(), active.end(),
                                             [](const ActiveGroup& g) { return !g.failed; });
      const std::string_view key = failure->group ? active[*failure->group].key : first_active->key;
      Error error = chunk_error(std::move(failure->error), key);
      if (ends_call(error)) return error;
      if (failure->group) {
        skip_group(config, active[*failure->group], error);
        continue;
      }
      for (ActiveGroup& group : active) {
        if (!group.failed) skip_group(config, group, error);
      }
      break;
    }
    cursor = std::get<ChunkCursor>(chunk);
    int64_t done = 0;
    for (const ActiveGroup& group : active) done = maintenance::saturating_add(done, group.done);
    ROWPACK_DEBUG(kLog, "Compressed {} / {}", done, count);
    if (deadline_passed()) return stop(true);
    ROWPACK_RETURN_IF_ERROR(pace(chunk_start));
    if (cursor.at_end) break;
    // A pause cut short by the deadline ends the call, not another chunk.
    if (deadline_passed()) return stop(true);
  }
  return stop(false);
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
  // Only a warning: a failure matters when it ends the call (the
  // transaction ended with it).
  if (Status checked = warn_if_triggers_predate_reports(config); !checked.ok()) {
    if (ends_call(checked.error())) return std::move(checked).error();
  }
  auto schema_version = query_int32(db_, "pragma schema_version");
  if (!schema_version.ok()) return skipped(std::move(schema_version).error());
  const ListingKey key{config.table, config.column, config.dict_chooser};
  std::optional<RememberedListing> remembered = recall_listing(db_, key, *schema_version);
  for (;;) {
    const bool fresh = !remembered;
    RememberedListing listing;
    if (remembered) {
      listing = std::move(*remembered);
      remembered.reset();
    } else {
      auto pending = pending_rows(config, names);
      if (!pending.ok()) {
        forget_listing(db_, key);
        return skipped(std::move(pending).error());
      }
      if (pending->unusable.count > 0) {
        ROWPACK_WARN(kLog,
                     "{}.{}: {} rows stay uncompressed: their chooser value is a blob or text "
                     "that is not valid UTF-8, which names no group (the first at rowid {})",
                     config.table, config.column, pending->unusable.count,
                     pending->unusable.first_rowid);
      }
      listing.rows = std::make_shared<const PendingRows>(std::move(*pending));
    }
    ChunkProgress progress{std::move(listing.chunk_groups), listing.resume_after, false};
    auto stopped = work_on_listing(config, names, *listing.rows, progress);
    if (!stopped.ok() || (*stopped && !progress.exhausted)) {
      // Taken up by the next call, unless the call failed: its transaction
      // may be gone, and with it what the listing was made in.
      if (stopped.ok()) {
        remember_listing(
            db_, key, *schema_version,
            RememberedListing{listing.rows, std::move(progress.groups), progress.resume_after});
      } else {
        forget_listing(db_, key);
      }
      return stopped;
    }
    forget_listing(db_, key);
    // Rows inserted since a remembered listing was made, or pending again
    // after a rollback, are not in it: a fresh listing looks for them
    // before the call says that nothing is left, unless the deadline has
    // already ended the call.
    if (fresh || *stopped) return stopped;
  }
}

Result<bool> Maintenance::work_on_listing(const TransparentCompressConfig& config,
                                          const Names& names, const PendingRows& pending,
                                          ChunkProgress& progress) {
  const std::vector<PendingGroup>& groups = pending.groups;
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

  // First every group gets its dictionary (found, trained or none), until
  // the deadline passes; then the groups that have one are compressed
  // together.
  std::vector<ActiveGroup> active;
  bool stopped = false;
  bool worked = false;  // a group got a dictionary or failed to
  for (const PendingGroup& group : groups) {
    const std::string_view key =
        group.dict_choice ? std::string_view(*group.dict_choice) : kNullKeyText;
    const int64_t average = maintenance::average_size(group.total_bytes, group.count);
    ROWPACK_DEBUG(kLog, "looking at group={}, has {} rows with {} average size ({} total)", key,
                  group.count, format_bytes(average), format_bytes(group.total_bytes));
    auto dict = choose_dict(config, names, group, key, average);
    if (!dict.ok()) {
      Error error = std::move(dict).error();
      if (ends_call(error)) return error;
      warn_group_skipped(config, key, error);
    } else if (*dict) {
      active.push_back(ActiveGroup{&group, key, **dict, average, nullptr, 0, false});
    } else {
      // A group left alone (no chooser value, too small to train) did no
      // work that the deadline could cut short; stopping after it would
      // keep a short time limit from ever reaching the groups behind it.
      continue;
    }
    worked = true;
    if (deadline_passed()) {
      stopped = true;
      break;
    }
  }
  progress.exhausted = active.empty();
  if (!active.empty()) {
    ROWPACK_ASSIGN_OR_RETURN(const bool deadline, compress_groups(config, names, active, progress));
    stopped = stopped || deadline;
  }

  int64_t rows_handled = 0;
  int64_t bytes_handled = 0;
  for (const ActiveGroup& group : active) {
    // Only the summary of a dictionary trained here needs the statistics.
    if (!group.failed && group.dict.trained_here) {
      Status stats = log_trained_summary(names, group);
      if (!stats.ok()) {
        Error error = std::move(stats).error();
        if (ends_call(error)) return error;
        warn_group_skipped(config, group.key, error);
      }
    }
    rows_handled = maintenance::saturating_add(rows_handled, group.done);
    bytes_handled = maintenance::saturating_add(
        bytes_handled, maintenance::bytes_handled_estimate(group.pending->total_bytes, group.done,
                                                           group.pending->count));
    if (group.done > 0) {
      ROWPACK_INFO(kLog, "Handled {} / {} rows  ({} / {})", rows_handled, rows_to_compress,
                   format_bytes(bytes_handled), format_bytes(bytes_to_compress));
    }
  }
  // A configuration with nothing pending, or only groups left alone, is
  // passed over: it did no work that the deadline could have cut short.
  if (stopped || (worked && deadline_passed())) {
    ROWPACK_INFO(kLog, "time limit of {:.1f}s reached, stopping with more maintenance work pending",
                 time_limit_);
    return true;
  }
  return false;
}

Result<int64_t> Maintenance::collect_samples(const TransparentCompressConfig& config) {
  ROWPACK_ASSIGN_OR_RETURN(const Names names, names_for(config));
  ROWPACK_ASSIGN_OR_RETURN(const PendingRows pending, pending_rows(config, names));
  int64_t collected = 0;
  for (const PendingGroup& group : pending.groups) {
    if (!group.dict_choice || *group.dict_choice == kNoDictKey) continue;
    const std::string_view key = *group.dict_choice;
    ROWPACK_ASSIGN_OR_RETURN_CTX(const std::optional<int32_t> existing, find_dict_id(db_, key),
                                 "getting dict");
    if (existing) continue;
    const int64_t average = maintenance::average_size(group.total_bytes, group.count);
    const std::optional<TrainingPlan> plan = training_plan(config, group, key, average);
    if (!plan) continue;
    const int64_t wanted = std::min(plan->samples, group.count);
    // The sample is drawn by rowid, so only the drawn rows' values are read
    // (and kept: at most the sample byte cap of them). Drawn from the
    // listing when it holds the whole group: the read then visits the drawn
    // rows alone instead of sorting all of the group's at random, which on
    // a large column would keep an application's commit waiting for seconds
    // in rollback-journal mode.
    const std::vector<int64_t> drawn =
        group.all_listed() ? draw_rowids(group.rowids, wanted) : std::vector<int64_t>();
    const std::string from_rows =
        group.all_listed()
            ? fmt::format("{} where {}", names.backing, group_rows(names, group, config))
            : fmt::format(
                  "{0} where {1} in (select {1} from {0} where {2} order by random() "
                  "limit ?)",
                  names.backing, names.rowid, group_rows(names, group, config));
    ROWPACK_ASSIGN_OR_RETURN(
        Statement insert,
        Statement::prepare(db_, fmt::format("insert into temp.{}(key, dict_size, value) select ?, "
                                            "?, {} from {}",
                                            kTrainingSamplesTable, names.col, from_rows)));
    ROWPACK_RETURN_IF_ERROR(insert.bind_text(1, key));
    ROWPACK_RETURN_IF_ERROR(insert.bind_int64(2, plan->target));
    if (group.all_listed()) {
      ROWPACK_RETURN_IF_ERROR(insert.bind_text(3, json_rowids(drawn)));
      ROWPACK_RETURN_IF_ERROR(insert.bind_text(4, key));
    } else {
      ROWPACK_ASSIGN_OR_RETURN(const int limit, bind_group_rows(insert, 3, group, key));
      ROWPACK_RETURN_IF_ERROR(insert.bind_int64(limit, wanted));
    }
    ROWPACK_ASSIGN_OR_RETURN(const int64_t rows, insert.execute());
    ROWPACK_DEBUG(kLog, "{}.{}: collected {} samples for group {}", config.table, config.column,
                  rows, key);
    ++collected;
  }
  return collected;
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

Result<bool> run_incremental_maintenance(sqlite3* db, const MaintenanceRequest& request) {
  if (t_maintenance_running) {
    return Error(
        "zstd_incremental_maintenance cannot run inside another zstd_incremental_maintenance "
        "call (is it used in a dict_chooser?)");
  }
  const RunningGuard running;
  if (request.time_limit_secs < 0 || request.time_limit_secs > kMaxTimeLimitSecs) {
    return Error("time too large");
  }
  // A load of zero or less (or NaN) would make every pause infinite or
  // meaningless, and a tiny one a pause of years; refuse them before
  // anything is written.
  if (!(request.target_load > 0)) return Error("target db load must be greater than 0");
  if (request.target_load < maintenance::kMinTargetLoad) {
    return Error(fmt::format(
        "target db load {} is too small: it must be at least {} (the share of the time spent "
        "writing)",
        request.target_load, maintenance::kMinTargetLoad));
  }

  ROWPACK_ASSIGN_OR_RETURN(const Instant deadline,
                           maintenance::deadline_after(now(), request.time_limit_secs));

  ROWPACK_RETURN_IF_ERROR(check_pragmas(db));
  ROWPACK_ASSIGN_OR_RETURN(const StoredConfigs stored, load_configs(db));
  // One row that does not read (a typo made by hand) holds up no other.
  for (const UnreadableConfig& bad : stored.unreadable) {
    ROWPACK_WARN(kLog, "configuration row {} of _zstd_configs cannot be read, skipping it: {}",
                 bad.id, bad.error.chain_text());
  }

  const bool in_transaction = sqlite3_get_autocommit(db) == 0;
  Maintenance maintenance(db, deadline, request);
  bool stopped = false;
  for (const TransparentCompressConfig& config : stored.configs) {
    ROWPACK_ASSIGN_OR_RETURN(stopped, maintenance.run_config(config));
    if (stopped) break;
  }
  // SQLite rolls back the caller's transaction by itself after some
  // failures (out of memory, a full disk): whatever was done in it is gone,
  // and whatever ran after it was not in it. That is never a success.
  if (in_transaction && sqlite3_get_autocommit(db) != 0) {
    return Error(
               "the transaction that zstd_incremental_maintenance ran in was rolled back by "
               "SQLite after a failure (out of memory, disk full or an I/O error): its work is "
               "lost; run it again")
        .with_sqlite_code(SQLITE_ABORT_ROLLBACK);
  }
  if (stopped) return true;
  ROWPACK_INFO(kLog, "All maintenance work completed!");
  return false;
}

Result<int64_t> collect_training_samples(sqlite3* db) {
  if (t_maintenance_running) {
    return Error(
        "zstd_collect_training_samples cannot run inside a maintenance call (is it used in a "
        "dict_chooser?)");
  }
  const RunningGuard running;
  ROWPACK_RETURN_IF_ERROR(execute(
      db, fmt::format("create temp table if not exists {}(key text not null, dict_size integer "
                      "not null, value)",
                      kTrainingSamplesTable)));
  // What an earlier collection left behind was never trained: start afresh.
  ROWPACK_RETURN_IF_ERROR(execute(db, fmt::format("delete from temp.{}", kTrainingSamplesTable)));
  ROWPACK_ASSIGN_OR_RETURN(const StoredConfigs stored, load_configs(db));
  MaintenanceRequest request;
  Maintenance maintenance(db, now(), request);
  int64_t groups = 0;
  for (const TransparentCompressConfig& config : stored.configs) {
    auto collected = maintenance.collect_samples(config);
    if (collected.ok()) {
      groups += *collected;
      continue;
    }
    // As maintenance itself does: one column that cannot be read holds up
    // no other, unless the failure is the connection's.
    Error error = std::move(collected).error();
    if (maintenance::ends_call(error, false)) return error;
    ROWPACK_WARN(kLog, "{}.{}: no training samples collected: {}", config.table, config.column,
                 error.chain_text());
  }
  return groups;
}

Result<int64_t> train_collected_samples(sqlite3* db, unsigned threads) {
  ROWPACK_ASSIGN_OR_RETURN(const int32_t made,
                           query_int32(db, fmt::format("select count(*) from temp.sqlite_master "
                                                       "where name = '{}'",
                                                       kTrainingSamplesTable)));
  if (made == 0) return int64_t{0};
  struct Collected {
    std::string key;
    int64_t dict_size = 0;
    int64_t samples = 0;
  };
  std::vector<Collected> groups;
  {
    ROWPACK_ASSIGN_OR_RETURN(
        Statement list,
        Statement::prepare(db, fmt::format("select key, max(dict_size), count(*) from temp.{} "
                                           "group by key order by min(rowid)",
                                           kTrainingSamplesTable)));
    for (;;) {
      ROWPACK_ASSIGN_OR_RETURN(const bool row, list.step());
      if (!row) break;
      ROWPACK_ASSIGN_OR_RETURN(const std::string_view key, list.column_text(0));
      ROWPACK_ASSIGN_OR_RETURN(const int64_t size, list.column_int64(1));
      ROWPACK_ASSIGN_OR_RETURN(const int64_t count, list.column_int64(2));
      groups.push_back(Collected{std::string(key), size, count});
    }
  }
  int64_t saved = 0;
  for (const Collected& group : groups) {
    // Another connection may have trained it in the meantime.
    ROWPACK_ASSIGN_OR_RETURN_CTX(const std::optional<int32_t> existing, find_dict_id(db, group.key),
                                 "getting dict");
    if (existing) continue;
    ROWPACK_ASSIGN_OR_RETURN(
        Statement train,
        Statement::prepare(db, fmt::format("select zstd_train_dict_and_save(value, ?, ?, ?, ?) "
                                           "from temp.{} where key = ?",
                                           kTrainingSamplesTable)));
    ROWPACK_RETURN_IF_ERROR(train.bind_int64(1, group.dict_size));
    ROWPACK_RETURN_IF_ERROR(train.bind_int64(2, group.samples));
    ROWPACK_RETURN_IF_ERROR(train.bind_text(3, group.key));
    ROWPACK_RETURN_IF_ERROR(train.bind_int64(4, threads));
    ROWPACK_RETURN_IF_ERROR(train.bind_text(5, group.key));
    auto trained = train.step();
    if (trained.ok()) {
      ++saved;
      continue;
    }
    // The trainer refuses some groups for good; maintenance then compresses
    // them without a dictionary, as it does after its own training fails.
    Error error = std::move(trained).error();
    if (maintenance::ends_call(error, false)) return error;
    ROWPACK_WARN(kLog, "no dictionary trained for group {}: {}", group.key, error.chain_text());
  }
  ROWPACK_RETURN_IF_ERROR(execute(db, fmt::format("delete from temp.{}", kTrainingSamplesTable)));
  return saved;
}

Result<Value> zstd_collect_training_samples(Call& call) {
  ROWPACK_ASSIGN_OR_RETURN(const int64_t groups, collect_training_samples(call.db()));
  return Value(groups);
}

Result<Value> zstd_train_collected_samples(Call& call) {
  ROWPACK_ASSIGN_OR_RETURN(const unsigned threads, threads_argument(call, 0));
  ROWPACK_ASSIGN_OR_RETURN(const int64_t saved, train_collected_samples(call.db(), threads));
  return Value(saved);
}

Result<Value> zstd_incremental_maintenance(Call& call) {
  MaintenanceRequest request;
  ROWPACK_ASSIGN_OR_RETURN(request.time_limit_secs, time_limit_argument(call));
  ROWPACK_ASSIGN_OR_RETURN(request.target_load, target_load_argument(call));
  ROWPACK_ASSIGN_OR_RETURN(request.threads, threads_argument(call));
  ROWPACK_ASSIGN_OR_RETURN(const bool more_work, run_incremental_maintenance(call.db(), request));
  return Value(int64_t{more_work ? 1 : 0});
}

}  // namespace rowpack

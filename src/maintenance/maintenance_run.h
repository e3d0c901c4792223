// One maintenance call's work on a connection (maintenance::Run), split by
// job: incremental_maintenance.cc takes the configurations in turn and lists
// their pending rows, group_dictionaries.cc gives each group its dictionary
// (found, trained or none), and chunks.cc compresses the groups' rows
// together, chunk by chunk.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "codec/compress.h"
#include "common/error.h"
#include "common/text.h"
#include "dictionaries/dict_cache.h"
#include "dictionaries/group_dicts.h"
#include "dictionaries/maintenance_dicts.h"
#include "log/logger.h"
#include "maintenance/incremental_maintenance.h"
#include "maintenance/maintenance_failure.h"
#include "maintenance/maintenance_workers.h"
#include "maintenance/pending_rows.h"
#include "rules/config.h"
#include "rules/group_decisions.h"
#include "rules/maintenance_math.h"
#include "sqlite/api.h"
#include "sqlite/statement.h"
#include "sqlite/value.h"

namespace rowpack::maintenance {

inline constexpr std::string_view kLog = log::kTransparent;
inline constexpr std::string_view kNullKeyText = "[null]";
// Where zstd_collect_training_samples leaves the samples for
// zstd_train_collected_samples: the connection's temp database, which no
// other connection locks.
inline constexpr std::string_view kTrainingSamplesTable = "_zstd_training_samples";
// Beside it, the groups whose dictionary is to be replaced (the samples of
// such a group include the held-out ones its replacement is judged on).
inline constexpr std::string_view kRetrainingTable = "_zstd_retraining";

// Set while a maintenance call runs on this thread. A dict_chooser may call
// any SQL function, this one included, and the group query evaluates it for
// every pending row: a nested call would run the same query again, and so
// on until the host's stack runs out.
inline thread_local bool t_maintenance_running = false;

class RunningGuard {
 public:
  RunningGuard() { t_maintenance_running = true; }
  ~RunningGuard() { t_maintenance_running = false; }
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;
};

inline Instant now() { return Instant::of(std::chrono::steady_clock::now()); }

// The dictionary a group is compressed with; no value means the group is
// skipped in this call.
struct GroupDictionary {
  int32_t id = 0;
  bool trained_here = false;
};

// Value bytes and the bytes they were stored as.
struct Stored {
  int64_t before = 0;
  int64_t after = 0;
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
  Stored written;       // what those rows held, and hold now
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

// A group's current dictionary, for the decisions on its renewal.
struct CurrentDict {
  int32_t id = 0;
  int64_t size = 0;
  std::optional<GroupDict> row;  // only when the group table names this dictionary
  DictRecord record() const { return row ? row->record : DictRecord{}; }
};

// A group's retraining, decided on: the samples it trains from and those
// held out to judge the new dictionary on, and what the decision rests on.
struct RetrainPlan {
  int32_t current = 0;  // the dictionary it would replace
  int64_t target = 0;   // the new dictionary's size
  std::vector<std::string> training;
  std::vector<std::string> held_out;
  // Pending values, newer than all of those: the replacement must not
  // store them larger than the current dictionary does.
  std::vector<std::string> following;
  Stored evidence;  // the values that showed the drift
  int64_t window = 0;
  double old_ratio = 0;  // theirs with the current dictionary
};

// A comparison of a group's current dictionary with the one it replaced,
// `previous`, over the newest `span` value bytes compressed with it.
struct Trial {
  int32_t previous = 0;
  int64_t span = 0;
};

// Rows of `key` compressed with `old_id`, a dictionary the group no longer
// uses for new rows (`current_id`).
struct EarlierDict {
  std::string key;
  int32_t old_id = 0;
  int32_t current_id = 0;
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

// The training a group without a dictionary gets (rules/group_decisions.h);
// nothing, and a debug line, when the group holds too little data.
std::optional<TrainingPlan> plan_training(const TransparentCompressConfig& config,
                                          const PendingGroup& group, std::string_view key);

void warn_group_skipped(const TransparentCompressConfig& config, std::string_view key,
                        const Error& error);

// Rows given by rowid (a JSON array bound to `param`) that are still
// pending. The unary + keeps the planner on the rowid lookups rather than
// the dictionary-id index, which would mean a pass over every pending row.
std::string listed_pending(const Names& names, std::string_view param);

// `count` of `rowids` drawn at random, each as likely as any other, in the
// order they come.
std::vector<int64_t> draw_rowids(std::span<const int64_t> rowids, int64_t count);

// The rowids of a group as a JSON array, for json_each.
std::string json_rowids(std::span<const int64_t> rowids);

class Run {
 public:
  Run(sqlite3* db, Instant deadline, const MaintenanceRequest& request)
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
  // Copies a retraining's samples and plan aside, for
  // zstd_train_collected_samples.
  Status store_collected_retraining(const TransparentCompressConfig& config, std::string_view key,
                                    const RetrainPlan& plan);
  // Saves `dict`, trained for `plan`, as the group's current dictionary when
  // it compresses the held-out values clearly better; otherwise the group
  // keeps its dictionary and drift is measured from its present level. The
  // new id, or nothing.
  Result<std::optional<int32_t>> adopt_retrained(const TransparentCompressConfig& config,
                                                 std::string_view key, const RetrainPlan& plan,
                                                 const Bytes& dict);
  // Compresses the rows of `config` that use an earlier dictionary of their
  // group again with its current one, where a sample saves at least
  // `min_gain` of their size (recompression.cc); true when the deadline
  // stopped it.
  Result<bool> recompress_config(const TransparentCompressConfig& config, float min_gain);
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
                                                     std::string_view key);
  // The group's current dictionary `current` as it stands: its size, and
  // its row in the group table when that row is this dictionary's.
  Result<CurrentDict> current_dict_state(std::string_view key, int32_t current);
  // The dictionary that replaces `current` for the group: a new one when
  // the data drifted away from it (group_retraining.cc); nothing otherwise.
  Result<std::optional<GroupDictionary>> renew_dict(const TransparentCompressConfig& config,
                                                    const Names& names, const PendingGroup& group,
                                                    std::string_view key, int32_t current);
  // Makes `trial.previous`, the dictionary that `current` replaced, the
  // group's again when it would store the values of the trial's span
  // clearly smaller (replaced_dict_wins); true when it did.
  Result<bool> revert_if_worse(const TransparentCompressConfig& config, const Names& names,
                               std::string_view key, int32_t current, const Trial& trial);
  // Whether the group's data has drifted from its current dictionary, and if
  // so what to train its replacement from. Writes nothing unless `may_write`
  // (a steady window starts over).
  Result<std::optional<RetrainPlan>> plan_retraining(const TransparentCompressConfig& config,
                                                     const Names& names, const PendingGroup& group,
                                                     std::string_view key, const CurrentDict& state,
                                                     bool may_write);
  // Up to `count` of the group's pending values drawn at random, at most
  // about `max_bytes` of them.
  Result<std::vector<std::string>> pending_samples(const TransparentCompressConfig& config,
                                                   const Names& names, const PendingGroup& group,
                                                   std::string_view key, int64_t count,
                                                   int64_t max_bytes);
  // The newest values compressed with `dict_id`, decompressed: every
  // `stride`-th one of the newest `max_bytes` or so.
  Result<std::vector<std::string>> recent_samples(const TransparentCompressConfig& config,
                                                  const Names& names, std::string_view key,
                                                  int32_t dict_id, int64_t max_bytes,
                                                  int64_t stride = 1);
  Result<int64_t> dict_size(int32_t dict_id);
  // What `values` take compressed with `dict_id` as chunks would store them.
  Result<Stored> probe(const TransparentCompressConfig& config, int32_t dict_id,
                       const std::vector<std::string>& values);
  Result<bool> recompress_column(const TransparentCompressConfig& config, float min_gain);
  Result<std::vector<EarlierDict>> earlier_dicts(const TransparentCompressConfig& config,
                                                 const Names& names);
  // Newest first, chunk by chunk, while each block of a chunk saves
  // `min_gain`; true when the deadline stopped it.
  Result<bool> recompress_dict(const TransparentCompressConfig& config, const Names& names,
                               const EarlierDict& dict, float min_gain);
  // Adds what the group's chunks wrote to its dictionary's record; the
  // comparison with the dictionary it replaced when one is due now
  // (replacement_trial_span).
  Result<std::optional<Trial>> record_compressed(const TransparentCompressConfig& config,
                                                 const ActiveGroup& group);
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
  // The pause after a chunk that keeps the target load, ending at the
  // deadline at the latest; true when the deadline ended it.
  Result<bool> pace(Instant chunk_start);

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

}  // namespace rowpack::maintenance

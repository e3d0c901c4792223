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

#include <limits>
#include <memory>

#include "common/fixed_texts.h"
#include "dictionaries/dict_table.h"
#include "maintenance/listing_memory.h"
#include "maintenance/maintenance_failure.h"
#include "maintenance/maintenance_run.h"
#include "rules/names.h"
#include "rules/sql_text.h"
#include "schema/config_table.h"
#include "schema/introspection.h"
#include "sqlite/replication.h"

namespace rowpack {

namespace maintenance {

Status Run::warn_if_triggers_predate_reports(const TransparentCompressConfig& config) {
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

Result<Names> Run::names_for(const TransparentCompressConfig& config) {
  const std::string backing = backing_table_name(config.table);
  Names names{quote_identifier(backing),
              quote_identifier(config.column),
              quote_identifier(dict_id_column_name(config.column)),
              {},
              {}};
  // Asked of the schema first: the pragma on a backing table that is gone
  // fails with the message meant for reads of the table.
  if (!table_exists(db_, backing)) {
    if (auto renamed = renamed_backing_table(db_, config.table)) {
      return Error(renamed_backing_message(config.table, *renamed));
    }
    return Error(fmt::format("table {} is gone: its backing table {} does not exist", config.table,
                             backing));
  }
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

Result<PendingRows> Run::pending_rows(const TransparentCompressConfig& config, const Names& names) {
  return list_pending_rows(db_,
                           PendingRowsQuery{names.backing, names.col, names.dictcol, names.rowid,
                                            names.compressible, config.dict_chooser},
                           max_listed_rows_);
}

Result<bool> Run::run_config(const TransparentCompressConfig& config) {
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

Result<bool> Run::work_on_listing(const TransparentCompressConfig& config, const Names& names,
                                  const PendingRows& pending, ChunkProgress& progress) {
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
    auto dict = choose_dict(config, names, group, key);
    if (!dict.ok()) {
      Error error = std::move(dict).error();
      if (ends_call(error)) return error;
      warn_group_skipped(config, key, error);
    } else if (*dict) {
      active.push_back(ActiveGroup{&group, key, **dict, average, nullptr, 0, {}, false});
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
    if (!group.failed) {
      // The record and the comparison only feed later decisions: a failure
      // of either costs nothing now.
      auto kept = record_compressed(config, group);
      if (!kept.ok()) {
        if (ends_call(kept.error())) return std::move(kept).error();
        ROWPACK_WARN(kLog, "{}.{}: group {}: its dictionary's record was not kept: {}",
                     config.table, config.column, group.key, kept.error().chain_text());
      } else if (*kept) {
        if (auto judged = revert_if_worse(config, names, group.key, group.dict.id, **kept);
            !judged.ok()) {
          if (ends_call(judged.error())) return std::move(judged).error();
          ROWPACK_WARN(kLog, "{}.{}: group {} keeps dictionary {}: {}", config.table, config.column,
                       group.key, group.dict.id, judged.error().chain_text());
        }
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

}  // namespace maintenance

namespace {

using maintenance::Instant;
using maintenance::kLog;
using maintenance::kTrainingSamplesTable;
using maintenance::now;
using maintenance::RunningGuard;
using maintenance::t_maintenance_running;

constexpr double kDefaultTimeLimitSecs = 100000000.0;
// zstd_incremental_maintenance(time_limit, target_load[, threads]);
// zstd_train_collected_samples([threads]).
constexpr int kTimeLimitArgument = 0;
constexpr int kTargetLoadArgument = 1;
constexpr int kThreadsArgument = 2;
// zstd_recompress_old_rows(time_limit, target_load[, default_min_gain[, threads]]).
constexpr int kDefaultGainArgument = 2;
constexpr double kMaxTimeLimitSecs = 1e100;

// Rounds to single precision; beyond the float range the result is an
// infinity, as IEEE rounding gives it (the cast alone would be undefined).
float to_f32(double value) {
  constexpr double kOverflow = 0x1.ffffffp127;  // halfway between FLT_MAX and 2^128
  if (value >= kOverflow) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

Result<double> time_limit_argument(const Call& call) {
  if (call.type(kTimeLimitArgument) == SQLITE_NULL) return kDefaultTimeLimitSecs;
  ROWPACK_ASSIGN_OR_RETURN_CTX(const double secs, call.number(kTimeLimitArgument),
                               "could not get time limit argument");
  return secs;
}

Result<float> target_load_argument(const Call& call) {
  // An integer is rounded to single precision once, not through a double
  // first: that could land on a different float.
  if (call.type(kTargetLoadArgument) == SQLITE_INTEGER) {
    ROWPACK_ASSIGN_OR_RETURN(const int64_t load, call.int64(kTargetLoadArgument));
    return static_cast<float>(load);
  }
  ROWPACK_ASSIGN_OR_RETURN_CTX(const double load, call.real(kTargetLoadArgument),
                               "could not get target db load argument");
  return to_f32(load);
}

// NULL and 1: the calling thread alone; 0: one thread per core.
Result<unsigned> threads_argument(const Call& call, int index = kThreadsArgument) {
  if (call.argc() <= index || call.type(index) == SQLITE_NULL) return 1U;
  ROWPACK_ASSIGN_OR_RETURN_CTX(const int64_t threads, call.int64(index),
                               "could not get threads argument");
  if (threads < 0 || threads > maintenance::kMaxThreads) {
    return Error(
        fmt::format("threads must be between 0 (all cores) and {}", maintenance::kMaxThreads));
  }
  return maintenance::effective_threads(static_cast<unsigned>(threads));
}

void log_time_limit_reached(double time_limit) {
  ROWPACK_INFO(kLog, "time limit of {:.1f}s reached, stopping with more maintenance work pending",
               time_limit);
}

// The time limit and load of either kind of call, refused before anything
// is written.
Status check_request(const MaintenanceRequest& request) {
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
  return ok_status();
}

// SQLite rolls back the caller's transaction by itself after some failures
// (out of memory, a full disk): whatever was done in it is gone, and
// whatever ran after it was not in it. That is never a success.
Status check_transaction_survived(sqlite3* db, bool was_in_transaction, std::string_view function) {
  if (!was_in_transaction || sqlite3_get_autocommit(db) == 0) return ok_status();
  return Error(fmt::format("the transaction that {} ran in was rolled back by SQLite after a "
                           "failure (out of memory, disk full or an I/O error): its work is lost; "
                           "run it again",
                           function))
      .with_sqlite_code(SQLITE_ABORT_ROLLBACK);
}

// What both kinds of call check and read before they work.
struct CallStart {
  Instant deadline;
  bool in_transaction = false;  // the caller's, as the call found it
};

Result<CallStart> start_call(sqlite3* db, const MaintenanceRequest& request,
                             std::string_view function) {
  ROWPACK_RETURN_IF_ERROR(require_transaction_if_replicated(db, function));
  ROWPACK_RETURN_IF_ERROR(check_request(request));
  ROWPACK_ASSIGN_OR_RETURN(const Instant deadline,
                           maintenance::deadline_after(now(), request.time_limit_secs));
  return CallStart{deadline, sqlite3_get_autocommit(db) == 0};
}

}  // namespace

Result<bool> run_incremental_maintenance(sqlite3* db, const MaintenanceRequest& request) {
  if (t_maintenance_running) {
    return Error(
        "zstd_incremental_maintenance cannot run inside another zstd_incremental_maintenance "
        "call (is it used in a dict_chooser?)");
  }
  const RunningGuard running;
  ROWPACK_ASSIGN_OR_RETURN(const CallStart start,
                           start_call(db, request, "zstd_incremental_maintenance"));
  ROWPACK_RETURN_IF_ERROR(check_pragmas(db));
  ROWPACK_ASSIGN_OR_RETURN(const StoredConfigs stored, load_configs(db));
  // One row that does not read (a typo made by hand) holds up no other.
  for (const UnreadableConfig& bad : stored.unreadable) {
    ROWPACK_WARN(kLog, "configuration row {} of _zstd_configs cannot be read, skipping it: {}",
                 bad.id, bad.error.chain_text());
  }

  maintenance::Run run(db, start.deadline, request);
  bool stopped = false;
  for (const TransparentCompressConfig& config : stored.configs) {
    ROWPACK_ASSIGN_OR_RETURN(stopped, run.run_config(config));
    if (stopped) break;
    // Opted in: once its pending rows are done, a column's rows of earlier
    // dictionaries follow.
    if (config.recompress_min_gain > 0) {
      ROWPACK_ASSIGN_OR_RETURN(stopped, run.recompress_config(config, config.recompress_min_gain));
      if (stopped) {
        log_time_limit_reached(request.time_limit_secs);
        break;
      }
    }
  }
  ROWPACK_RETURN_IF_ERROR(
      check_transaction_survived(db, start.in_transaction, "zstd_incremental_maintenance"));
  if (stopped) return true;
  ROWPACK_INFO(kLog, "{}", fixed_texts::kMaintenanceCompleted);
  return false;
}

Result<bool> run_recompression(sqlite3* db, const MaintenanceRequest& request,
                               float default_min_gain) {
  if (t_maintenance_running) {
    return Error(
        "zstd_recompress_old_rows cannot run inside a maintenance call (is it used in a "
        "dict_chooser?)");
  }
  const RunningGuard running;
  ROWPACK_ASSIGN_OR_RETURN(const CallStart start,
                           start_call(db, request, "zstd_recompress_old_rows"));
  ROWPACK_ASSIGN_OR_RETURN(const StoredConfigs stored, load_configs(db));
  maintenance::Run run(db, start.deadline, request);
  bool stopped = false;
  for (const TransparentCompressConfig& config : stored.configs) {
    const float gain =
        config.recompress_min_gain > 0 ? config.recompress_min_gain : default_min_gain;
    if (!(gain > 0)) continue;
    ROWPACK_ASSIGN_OR_RETURN(stopped, run.recompress_config(config, gain));
    if (stopped) {
      log_time_limit_reached(request.time_limit_secs);
      break;
    }
  }
  ROWPACK_RETURN_IF_ERROR(
      check_transaction_survived(db, start.in_transaction, "zstd_recompress_old_rows"));
  return stopped;
}

Result<Value> zstd_recompress_old_rows(Call& call) {
  MaintenanceRequest request;
  ROWPACK_ASSIGN_OR_RETURN(request.time_limit_secs, time_limit_argument(call));
  ROWPACK_ASSIGN_OR_RETURN(request.target_load, target_load_argument(call));
  float default_min_gain = 0;
  if (call.argc() > kDefaultGainArgument && call.type(kDefaultGainArgument) != SQLITE_NULL) {
    ROWPACK_ASSIGN_OR_RETURN_CTX(const double gain, call.number(kDefaultGainArgument),
                                 "could not get min gain argument");
    if (!(gain >= 0 && gain < 1)) return Error("min gain must be at least 0 and below 1");
    default_min_gain = static_cast<float>(gain);
  }
  ROWPACK_ASSIGN_OR_RETURN(request.threads, threads_argument(call, kDefaultGainArgument + 1));
  ROWPACK_ASSIGN_OR_RETURN(const bool more_work,
                           run_recompression(call.db(), request, default_min_gain));
  return Value(int64_t{more_work ? 1 : 0});
}

Result<Value> zstd_collect_training_samples(Call& call) {
  ROWPACK_ASSIGN_OR_RETURN(const int64_t groups, collect_training_samples(call.db()));
  return Value(groups);
}

Result<Value> zstd_train_collected_samples(Call& call) {
  ROWPACK_ASSIGN_OR_RETURN(const unsigned threads, threads_argument(call, 0));
  ROWPACK_RETURN_IF_ERROR(
      require_transaction_if_replicated(call.db(), "zstd_train_collected_samples"));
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

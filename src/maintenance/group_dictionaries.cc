// Each group's dictionary: the one stored for its key, one trained from the
// group's own pending rows when it holds enough data, or none; and the
// samples that zstd_collect_training_samples copies aside so that training
// can run outside the write lock.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <random>

#include "dict_training/train_dict.h"
#include "dictionaries/dict_table.h"
#include "dictionaries/group_dicts.h"
#include "dictionaries/maintenance_dicts.h"
#include "maintenance/maintenance_run.h"
#include "rules/names.h"
#include "schema/config_table.h"

namespace rowpack::maintenance {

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

std::optional<TrainingPlan> plan_training(const TransparentCompressConfig& config,
                                          const PendingGroup& group, std::string_view key) {
  std::optional<TrainingPlan> plan = training_plan(config, group.total_bytes, group.count);
  if (!plan) {
    ROWPACK_DEBUG(kLog,
                  "Dictionary for group '{}' would be smaller than minimum ({} * {:.3f} = {} < "
                  "{}), ignoring",
                  key, format_bytes(group.total_bytes), config.dict_size_ratio,
                  format_bytes(maintenance::training_target_size(
                      group.total_bytes, config.dict_size_ratio, config.max_dict_size_bytes)),
                  format_bytes(config.min_dict_size_bytes_for_training));
  }
  return plan;
}

Result<int32_t> Run::train_dict(const TransparentCompressConfig& config, const Names& names,
                                const PendingGroup& group, std::string_view key, int64_t target,
                                int64_t samples) {
  // With helper threads, the trainer gets as many threads (its own).
  const unsigned threads = workers_.size();
  const std::string sql = fmt::format(
      "select zstd_train_dict_and_save({}, ?, ?, ?{}) as dictid from {} where {}", names.col,
      threads > 1 ? ", ?" : "", names.backing, group_rows(names, group, config));
  const auto train_and_save = [&]() -> Result<int64_t> {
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
    return stmt.column_int64(col);
  };
  // Recorded as maintenance's with the save, so that the clean-up may
  // remove it once no value uses it.
  ROWPACK_ASSIGN_OR_RETURN(const int64_t id, save_maintenance_dict(db_, train_and_save));
  if (id > std::numeric_limits<int32_t>::max()) {
    return Error(fmt::format("dictionary id {} does not fit 32 bits", id));
  }
  return static_cast<int32_t>(id);
}

std::string Run::group_rows(const Names& names, const PendingGroup& group,
                            const TransparentCompressConfig& config) const {
  // A group whose rows are all listed is read by rowid, in rowid order: the
  // trainer sees the rows a scan would give it, in the same order, without
  // a pass over the other groups' rows.
  const std::string by_rowid =
      group.all_listed() ? listed_pending(names, "?") : fmt::format("{} is null", names.dictcol);
  return fmt::format("{} and {} and ? = cast(({}) as text)", by_rowid, names.compressible,
                     config.dict_chooser);
}

Result<int> Run::bind_group_rows(Statement& stmt, int first, const PendingGroup& group,
                                 std::string_view key) const {
  int index = first;
  if (group.all_listed()) {
    ROWPACK_RETURN_IF_ERROR(stmt.bind_text(index++, json_rowids(group.rowids)));
  }
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(index++, key));
  return index;
}

Result<std::optional<GroupDictionary>> Run::choose_dict(const TransparentCompressConfig& config,
                                                        const Names& names,
                                                        const PendingGroup& group,
                                                        std::string_view key) {
  using Choice = std::optional<GroupDictionary>;
  if (!group.dict_choice) {
    ROWPACK_DEBUG(kLog, "Skipping group, no dict chosen");
    return Choice();
  }
  if (key == kNoDictKey) return Choice(GroupDictionary{kNoDictId, false});

  ROWPACK_ASSIGN_OR_RETURN_CTX(const std::optional<int32_t> existing, current_dict_id(db_, key),
                               "getting dict");
  if (existing) {
    ROWPACK_DEBUG(kLog, "Found existing dictionary id={} for key={}", *existing, key);
    auto renewed = renew_dict(config, names, group, key, *existing);
    if (!renewed.ok()) {
      // The group goes on with the dictionary it has.
      Error error = std::move(renewed).error();
      if (ends_call(error)) return error;
      ROWPACK_WARN(kLog, "{}.{}: group {} keeps dictionary {}: {}", config.table, config.column,
                   key, *existing, error.chain_text());
    } else if (*renewed) {
      return Choice(**renewed);
    }
    return Choice(GroupDictionary{*existing, false});
  }

  const std::optional<TrainingPlan> plan = plan_training(config, group, key);
  if (!plan) return Choice();
  ROWPACK_DEBUG(kLog, "Training dict for key {} of max size {}", key, format_bytes(plan->target));
  auto trained = train_dict(config, names, group, key, plan->target, plan->samples);
  if (trained.ok()) {
    // Only its training time is lost without it (rowpack status shows it).
    if (Status named = set_current_dict(db_, key, *trained); !named.ok()) {
      if (ends_call(named.error())) return std::move(named).error();
    }
    return Choice(GroupDictionary{*trained, true});
  }
  // The trainer refuses some groups for good (too few or too uniform
  // samples); left pending, such a group would be retried and refused in
  // every call. Its rows are compressed without a dictionary instead.
  Error error = std::move(trained).error().context("getting dict");
  if (ends_call(error)) return error;
  ROWPACK_WARN(kLog, "{}.{}: no dictionary for group {}, compressing it without one: {}",
               config.table, config.column, key, error.chain_text());
  return Choice(GroupDictionary{kNoDictId, false});
}

Status Run::log_trained_summary(const Names& names, const ActiveGroup& group) {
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

namespace {

// The held_out column of the collected samples: what a value of a
// retraining is for. Held out of the training, it is judged on.
enum class SampleUse : int64_t {
  kTraining = 0,
  kHeldOut = 1,    // of the newest window
  kFollowing = 2,  // pending, newer than the rest
};

}  // namespace

Status Run::store_collected_retraining(const TransparentCompressConfig& config,
                                       std::string_view key, const RetrainPlan& plan) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement insert,
      Statement::prepare(db_, fmt::format("insert into temp.{}(key, dict_size, value, held_out) "
                                          "values (?, ?, ?, ?)",
                                          kTrainingSamplesTable)));
  const std::pair<SampleUse, const std::vector<std::string>*> uses[] = {
      {SampleUse::kTraining, &plan.training},
      {SampleUse::kHeldOut, &plan.held_out},
      {SampleUse::kFollowing, &plan.following}};
  for (const auto& [use, values] : uses) {
    for (const std::string& value : *values) {
      ROWPACK_RETURN_IF_ERROR(insert.bind_text(1, key));
      ROWPACK_RETURN_IF_ERROR(insert.bind_int64(2, plan.target));
      ROWPACK_RETURN_IF_ERROR(insert.bind_blob(3, as_bytes(value)));
      ROWPACK_RETURN_IF_ERROR(insert.bind_int64(4, static_cast<int64_t>(use)));
      ROWPACK_RETURN_IF_ERROR(insert.execute());
      insert.reset();
    }
  }
  ROWPACK_ASSIGN_OR_RETURN(
      Statement planned,
      Statement::prepare(db_, fmt::format("insert or replace into temp.{} values (?, ?, ?, ?, ?, "
                                          "?, ?, ?)",
                                          kRetrainingTable)));
  ROWPACK_RETURN_IF_ERROR(planned.bind_text(1, key));
  ROWPACK_RETURN_IF_ERROR(planned.bind_text(2, config.table));
  ROWPACK_RETURN_IF_ERROR(planned.bind_text(3, config.column));
  ROWPACK_RETURN_IF_ERROR(planned.bind_int64(4, plan.current));
  ROWPACK_RETURN_IF_ERROR(planned.bind_int64(5, plan.evidence.before));
  ROWPACK_RETURN_IF_ERROR(planned.bind_int64(6, plan.evidence.after));
  ROWPACK_RETURN_IF_ERROR(planned.bind_int64(7, plan.window));
  ROWPACK_RETURN_IF_ERROR(planned.bind_double(8, plan.old_ratio));
  ROWPACK_RETURN_IF_ERROR(planned.execute());
  ROWPACK_DEBUG(kLog, "{}.{}: collected {} samples to retrain group {}", config.table,
                config.column, plan.training.size() + plan.held_out.size() + plan.following.size(),
                key);
  return ok_status();
}

Result<int64_t> Run::collect_samples(const TransparentCompressConfig& config) {
  ROWPACK_ASSIGN_OR_RETURN(const Names names, names_for(config));
  ROWPACK_ASSIGN_OR_RETURN(const PendingRows pending, pending_rows(config, names));
  int64_t collected = 0;
  for (const PendingGroup& group : pending.groups) {
    if (!group.dict_choice || *group.dict_choice == kNoDictKey) continue;
    const std::string_view key = *group.dict_choice;
    ROWPACK_ASSIGN_OR_RETURN_CTX(const std::optional<int32_t> existing, current_dict_id(db_, key),
                                 "getting dict");
    if (existing) {
      // A group whose data drifted is retrained apart from the write lock
      // too; deciding on it reads a bounded sample.
      ROWPACK_ASSIGN_OR_RETURN(const CurrentDict state, current_dict_state(key, *existing));
      ROWPACK_ASSIGN_OR_RETURN(std::optional<RetrainPlan> plan,
                               plan_retraining(config, names, group, key, state, false));
      if (!plan) continue;
      ROWPACK_RETURN_IF_ERROR(store_collected_retraining(config, key, *plan));
      ++collected;
      continue;
    }
    const std::optional<TrainingPlan> plan = plan_training(config, group, key);
    if (!plan) continue;
    const int64_t wanted = plan->drawn;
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

}  // namespace rowpack::maintenance

namespace rowpack {

using maintenance::kLog;
using maintenance::kRetrainingTable;
using maintenance::kTrainingSamplesTable;
using maintenance::RunningGuard;
using maintenance::t_maintenance_running;

Result<int64_t> collect_training_samples(sqlite3* db) {
  if (t_maintenance_running) {
    return Error(
        "zstd_collect_training_samples cannot run inside a maintenance call (is it used in a "
        "dict_chooser?)");
  }
  const RunningGuard running;
  ROWPACK_RETURN_IF_ERROR(execute(
      db, fmt::format("create temp table if not exists {}(key text not null, dict_size integer "
                      "not null, value, held_out integer not null default 0)",
                      kTrainingSamplesTable)));
  ROWPACK_RETURN_IF_ERROR(execute(
      db, fmt::format("create temp table if not exists {}(key text primary key, config_table text "
                      "not null, config_column text not null, current_id integer not null, "
                      "evidence_before integer not null, evidence_after integer not null, window "
                      "integer not null, old_ratio real not null)",
                      kRetrainingTable)));
  // What an earlier collection left behind was never trained: start afresh.
  ROWPACK_RETURN_IF_ERROR(execute(db, fmt::format("delete from temp.{}", kTrainingSamplesTable)));
  ROWPACK_RETURN_IF_ERROR(execute(db, fmt::format("delete from temp.{}", kRetrainingTable)));
  ROWPACK_ASSIGN_OR_RETURN(const StoredConfigs stored, load_configs(db));
  MaintenanceRequest request;
  maintenance::Run run(db, maintenance::now(), request);
  int64_t groups = 0;
  for (const TransparentCompressConfig& config : stored.configs) {
    auto collected = run.collect_samples(config);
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

namespace {

// The collected values of one group, read and let go of before training:
// no statement is left open on the connection while it trains or saves.
Result<std::vector<std::string>> read_samples(
    sqlite3* db, std::string_view key,
    maintenance::SampleUse use = maintenance::SampleUse::kTraining) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement read,
      Statement::prepare(db, fmt::format("select value from temp.{} where key = ? and held_out = ? "
                                         "and typeof(value) in ('text', 'blob')",
                                         kTrainingSamplesTable)));
  ROWPACK_RETURN_IF_ERROR(read.bind_text(1, key));
  ROWPACK_RETURN_IF_ERROR(read.bind_int64(2, static_cast<int64_t>(use)));
  std::vector<std::string> samples;
  for (;;) {
    ROWPACK_ASSIGN_OR_RETURN(const bool row, read.step());
    if (!row) break;
    samples.emplace_back(as_chars(read.column_bytes(0)));
  }
  return samples;
}

// Saves a trained dictionary under `key` in a write transaction of its own
// (part of the caller's when there is one). Taken from no lock at all, it
// waits for other writers within the busy timeout, where a write nested in
// a statement that has read the database would be refused at once (SQLite
// refuses what could deadlock). False when another connection saved one for
// `key` meanwhile: that one is kept.
Result<bool> save_trained(sqlite3* db, std::string_view key, const Bytes& dict) {
  const bool own_transaction = sqlite3_get_autocommit(db) != 0;
  if (own_transaction) ROWPACK_RETURN_IF_ERROR(execute(db, "BEGIN IMMEDIATE"));
  Result<bool> saved = [&]() -> Result<bool> {
    ROWPACK_RETURN_IF_ERROR(create_dict_table(db));
    ROWPACK_ASSIGN_OR_RETURN_CTX(const std::optional<int32_t> existing, find_dict_id(db, key),
                                 "getting dict");
    if (existing) return false;
    ROWPACK_ASSIGN_OR_RETURN(const int64_t id, insert_maintenance_dict(db, key, dict.span()));
    ROWPACK_DEBUG(kLog, "inserted dict into _zstd_dicts with key {}, id {}", key, id);
    ROWPACK_RETURN_IF_ERROR(set_current_dict(db, key, static_cast<int32_t>(id)));
    return true;
  }();
  if (!own_transaction) return saved;
  if (!saved.ok()) {
    if (sqlite3_get_autocommit(db) == 0) (void)execute_unchecked(db, "ROLLBACK");
    return saved;
  }
  ROWPACK_RETURN_IF_ERROR_CTX(execute(db, "COMMIT"), "Could not commit transaction");
  return saved;
}

// A retraining that zstd_collect_training_samples planned for `key`:
// nothing when none was, else whether the new dictionary was kept. Trained
// outside any statement; saved, judged and made current in a write
// transaction of its own (part of the caller's when there is one), as long
// as the group still has the dictionary it was planned against.
Result<std::optional<bool>> train_collected_retraining(sqlite3* db, const std::string& key,
                                                       int64_t dict_size, unsigned threads) {
  using Outcome = std::optional<bool>;
  maintenance::RetrainPlan plan;
  std::string table;
  std::string column;
  {
    ROWPACK_ASSIGN_OR_RETURN(
        Statement read,
        Statement::prepare(db, fmt::format("select config_table, config_column, current_id, "
                                           "evidence_before, evidence_after, window, old_ratio "
                                           "from temp.{} where key = ?",
                                           kRetrainingTable)));
    ROWPACK_RETURN_IF_ERROR(read.bind_text(1, key));
    ROWPACK_ASSIGN_OR_RETURN(const bool row, read.step());
    if (!row) return Outcome();
    ROWPACK_ASSIGN_OR_RETURN(const std::string_view t, read.column_text(0));
    ROWPACK_ASSIGN_OR_RETURN(const std::string_view c, read.column_text(1));
    table = std::string(t);
    column = std::string(c);
    ROWPACK_ASSIGN_OR_RETURN(plan.current, read.column_int32(2));
    ROWPACK_ASSIGN_OR_RETURN(plan.evidence.before, read.column_int64(3));
    ROWPACK_ASSIGN_OR_RETURN(plan.evidence.after, read.column_int64(4));
    ROWPACK_ASSIGN_OR_RETURN(plan.window, read.column_int64(5));
    ROWPACK_ASSIGN_OR_RETURN(plan.old_ratio, read.column_double(6));
  }
  plan.target = dict_size;
  ROWPACK_ASSIGN_OR_RETURN(plan.training, read_samples(db, key));
  ROWPACK_ASSIGN_OR_RETURN(plan.held_out, read_samples(db, key, maintenance::SampleUse::kHeldOut));
  ROWPACK_ASSIGN_OR_RETURN(plan.following,
                           read_samples(db, key, maintenance::SampleUse::kFollowing));
  auto trained = train_dictionary(db, plan.training, plan.target, threads);
  if (!trained.ok()) {
    Error error = std::move(trained).error();
    if (maintenance::ends_call(error, false)) return error;
    ROWPACK_WARN(kLog, "group {} was not retrained: {}", key, error.chain_text());
    return Outcome(false);
  }
  const bool own_transaction = sqlite3_get_autocommit(db) != 0;
  if (own_transaction) ROWPACK_RETURN_IF_ERROR(execute(db, "BEGIN IMMEDIATE"));
  Result<bool> kept = [&]() -> Result<bool> {
    ROWPACK_ASSIGN_OR_RETURN(const std::optional<int32_t> now, current_dict_id(db, key));
    if (now != plan.current) return false;  // another connection changed it meanwhile
    ROWPACK_ASSIGN_OR_RETURN(const StoredConfigs stored, load_configs(db));
    for (const TransparentCompressConfig& config : stored.configs) {
      if (config.table != table || config.column != column) continue;
      MaintenanceRequest request;
      request.threads = threads;
      maintenance::Run run(db, maintenance::now(), request);
      ROWPACK_ASSIGN_OR_RETURN(const std::optional<int32_t> id,
                               run.adopt_retrained(config, key, plan, *trained));
      return id.has_value();
    }
    return false;
  }();
  if (!kept.ok()) {
    if (own_transaction && sqlite3_get_autocommit(db) == 0) {
      (void)execute_unchecked(db, "ROLLBACK");
    }
    return std::move(kept).error();
  }
  if (own_transaction) {
    ROWPACK_RETURN_IF_ERROR_CTX(execute(db, "COMMIT"), "Could not commit transaction");
  }
  return Outcome(*kept);
}

}  // namespace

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
    ROWPACK_ASSIGN_OR_RETURN(const std::optional<bool> retrained,
                             train_collected_retraining(db, group.key, group.dict_size, threads));
    if (retrained) {
      if (*retrained) ++saved;
      continue;
    }
    // Another connection may have trained it in the meantime.
    ROWPACK_ASSIGN_OR_RETURN_CTX(const std::optional<int32_t> existing, find_dict_id(db, group.key),
                                 "getting dict");
    if (existing) continue;
    ROWPACK_ASSIGN_OR_RETURN(std::vector<std::string> samples, read_samples(db, group.key));
    auto trained = train_dictionary(db, samples, group.dict_size, threads);
    if (!trained.ok()) {
      // The trainer refuses some groups for good; maintenance then
      // compresses them without a dictionary, as it does after its own
      // training fails.
      Error error = std::move(trained).error();
      if (maintenance::ends_call(error, false)) return error;
      ROWPACK_WARN(kLog, "no dictionary trained for group {}: {}", group.key, error.chain_text());
      continue;
    }
    ROWPACK_ASSIGN_OR_RETURN(const bool inserted, save_trained(db, group.key, *trained));
    if (inserted) ++saved;
  }
  ROWPACK_RETURN_IF_ERROR(execute(db, fmt::format("delete from temp.{}", kTrainingSamplesTable)));
  ROWPACK_RETURN_IF_ERROR(execute(db, fmt::format("delete from temp.{}", kRetrainingTable)));
  return saved;
}

}  // namespace rowpack

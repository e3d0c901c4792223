// A group's dictionary over time. Data drifts (new services, new fields,
// new formats), and a dictionary trained on a group's first rows compresses
// its later ones worse and worse. Each call adds what its chunks wrote to
// the dictionary's record (_zstd_group_dicts, group_dicts.h): the first
// window of values compressed with it is its baseline, later windows are
// compared with that. A group is retrained when its recent window, or a
// small probe of its pending rows, compresses clearly worse than the
// baseline, and the new dictionary is kept only when it wins the loss back
// and stores the rows pending after that stretch no larger; otherwise the
// record starts over from the new level, so that one change of the data
// costs at most one extra training. A dictionary that came in is compared
// with the one it replaced on the values compressed after it, a few times
// before its baseline is in and once a window after that, and the group
// goes back as soon as the earlier one would store them smaller. Nothing
// here reads more than a bounded sample of a group's rows.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "dict_training/train_dict.h"
#include "dictionaries/dict_table.h"
#include "dictionaries/group_dicts.h"
#include "maintenance/maintenance_run.h"

namespace rowpack::maintenance {

namespace {

// A probe compresses at most this many pending rows, or this many bytes of
// them: enough to tell a change of the data's kind from noise, and little
// next to the window that let it run. (Of 64 rows drawn from a drifted
// half of the apt package index, one probe in 30 missed the drift; of 256,
// one in 5,000.)
constexpr int64_t kProbeRows = 256;
constexpr int64_t kProbeBytes = int64_t{256} << 10;
// A replacement and the dictionary it replaced are compared on at most
// this many bytes of the values compressed with the replacement, spread
// evenly over them.
constexpr int64_t kTrialBytes = int64_t{512} << 10;

// Every `stride`-th of the values the statement gives, until those hold
// about `max_bytes`.
Result<std::vector<std::string>> read_values(Statement& stmt, int64_t max_bytes,
                                             int64_t stride = 1) {
  std::vector<std::string> values;
  int64_t bytes = 0;
  int64_t seen = 0;
  while (bytes < max_bytes) {
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    const int type = stmt.column_type(0);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) continue;
    const std::span<const std::byte> value = stmt.column_bytes(0);
    bytes = saturating_add(bytes, static_cast<int64_t>(value.size()));
    if (seen++ % stride == 0) values.emplace_back(as_chars(value));
  }
  return values;
}

}  // namespace

Result<std::vector<std::string>> Run::pending_samples(const TransparentCompressConfig& config,
                                                      const Names& names, const PendingGroup& group,
                                                      std::string_view key, int64_t count,
                                                      int64_t max_bytes) {
  const std::string from_rows =
      group.all_listed()
          ? fmt::format("{} where {}", names.backing, group_rows(names, group, config))
          : fmt::format(
                "{0} where {1} in (select {1} from {0} where {2} order by random() limit ?)",
                names.backing, names.rowid, group_rows(names, group, config));
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db_, fmt::format("select {} from {}", names.col, from_rows)));
  if (group.all_listed()) {
    ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, json_rowids(draw_rowids(group.rowids, count))));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_text(2, key));
  } else {
    ROWPACK_ASSIGN_OR_RETURN(const int limit, bind_group_rows(stmt, 1, group, key));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(limit, count));
  }
  return read_values(stmt, max_bytes);
}

Result<std::vector<std::string>> Run::recent_samples(const TransparentCompressConfig& config,
                                                     const Names& names, std::string_view key,
                                                     int32_t dict_id, int64_t max_bytes,
                                                     int64_t stride) {
  // Newest first, along the dictionary-id index: the rows the recent window
  // was made of, read back as the bytes that were compressed.
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db_, fmt::format("select zstd_decompress_col({1}, 0, {2}, 1) from {0} "
                                          "where {2} = ? and ? = cast(({3}) as text) order by "
                                          "{4} desc",
                                          names.backing, names.col, names.dictcol,
                                          config.dict_chooser, names.rowid)));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(1, dict_id));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(2, key));
  return read_values(stmt, max_bytes, stride);
}

Result<int64_t> Run::dict_size(int32_t dict_id) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt, Statement::prepare(db_, "select length(dict) from _zstd_dicts where id = ?"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(1, dict_id));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return Error("Query returned no rows");
  return stmt.column_int64(0);
}

Result<Stored> Run::probe(const TransparentCompressConfig& config, int32_t dict_id,
                          const std::vector<std::string>& values) {
  ROWPACK_ASSIGN_OR_RETURN(SharedCDict prepared, encoder_dict(config, dict_id));
  ROWPACK_ASSIGN_OR_RETURN(ColumnEncoder encoder, ColumnEncoder::create());
  ROWPACK_RETURN_IF_ERROR(encoder.configure(config.compression_level, prepared, /*compact=*/true));
  Stored stored;
  std::vector<std::byte> frame;
  for (const std::string& value : values) {
    ROWPACK_RETURN_IF_ERROR(encoder.encode(as_bytes(value), frame));
    stored.before = saturating_add(stored.before, static_cast<int64_t>(value.size()));
    stored.after = saturating_add(stored.after, static_cast<int64_t>(frame.size()));
  }
  return stored;
}

Result<CurrentDict> Run::current_dict_state(std::string_view key, int32_t current) {
  CurrentDict state{current, 0, std::nullopt};
  ROWPACK_ASSIGN_OR_RETURN(state.size, dict_size(current));
  ROWPACK_ASSIGN_OR_RETURN(std::optional<GroupDict> row, read_group_dict(db_, key));
  // A row kept for another dictionary (the group's first, say, after an
  // earlier version compressed with it) says nothing about this one.
  if (row && row->dict_id == current) state.row = std::move(row);
  return state;
}

Result<std::optional<GroupDictionary>> Run::renew_dict(const TransparentCompressConfig& config,
                                                       const Names& names,
                                                       const PendingGroup& group,
                                                       std::string_view key, int32_t current) {
  using Renewed = std::optional<GroupDictionary>;
  ROWPACK_ASSIGN_OR_RETURN(const CurrentDict state, current_dict_state(key, current));
  ROWPACK_ASSIGN_OR_RETURN(const std::optional<RetrainPlan> plan,
                           plan_retraining(config, names, group, key, state, true));
  if (!plan) return Renewed();
  ROWPACK_ASSIGN_OR_RETURN(const Bytes dict,
                           train_dictionary(db_, plan->training, plan->target, workers_.size()));
  ROWPACK_ASSIGN_OR_RETURN(const std::optional<int32_t> id,
                           adopt_retrained(config, key, *plan, dict));
  return id ? Renewed(GroupDictionary{*id, true}) : Renewed();
}

Result<std::optional<RetrainPlan>> Run::plan_retraining(const TransparentCompressConfig& config,
                                                        const Names& names,
                                                        const PendingGroup& group,
                                                        std::string_view key,
                                                        const CurrentDict& state, bool may_write) {
  using Retrained = std::optional<RetrainPlan>;
  if (!(config.drift_threshold > 0)) return Retrained();
  const int32_t current = state.id;
  const int64_t current_size = state.size;
  const DictRecord record = state.record();
  const int64_t window = drift_window_bytes(config, current_size);
  const std::optional<double> baseline =
      record.base_before >= window ? compression_ratio(record.base_before, record.base_after)
                                   : std::nullopt;
  if (!baseline) return Retrained();

  // The evidence: the recent window when it is full, else a probe of the
  // pending rows when they alone hold a window.
  const DriftCheck check = check_drift(config, record, window);
  if (check == DriftCheck::kSteady && may_write) {
    // The window starts over, so that drift is measured against recent
    // data; the pending rows may still show it.
    DictRecord next = record;
    next.recent_before = 0;
    next.recent_after = 0;
    ROWPACK_RETURN_IF_ERROR(store_dict_record(db_, key, current, next));
  }
  const bool from_pending = group.total_bytes >= window;
  Stored evidence{record.recent_before, record.recent_after};
  if (check != DriftCheck::kDrifted) {
    if (!from_pending) return Retrained();
    ROWPACK_ASSIGN_OR_RETURN(const std::vector<std::string> probed,
                             pending_samples(config, names, group, key, kProbeRows, kProbeBytes));
    ROWPACK_ASSIGN_OR_RETURN(evidence, probe(config, current, probed));
    const std::optional<double> ratio = compression_ratio(evidence.before, evidence.after);
    if (!ratio || !ratio_drifted(config, *baseline, *ratio)) return Retrained();
  }
  const double old_ratio = compression_ratio(evidence.before, evidence.after).value_or(*baseline);
  const auto too_few = [&](size_t samples) {
    ROWPACK_DEBUG(kLog,
                  "{}.{}: group {} compresses {:.2f}x with dictionary {}, down from {:.2f}x, but "
                  "{} samples are too few to train a new one",
                  config.table, config.column, key, old_ratio, current, *baseline, samples);
    return Retrained();
  };

  // Samples of the data as it is now: the pending rows when they hold a
  // window, else the newest window of rows compressed with the current
  // dictionary.
  std::vector<std::string> samples;
  std::vector<std::string> following;
  if (from_pending) {
    const std::optional<TrainingPlan> plan = training_plan(config, group.total_bytes, group.count);
    if (!plan) return too_few(0);
    ROWPACK_ASSIGN_OR_RETURN(
        samples, pending_samples(config, names, group, key, plan->drawn, kMaxTrainingSampleBytes));
  } else {
    // The newest rows, as much of them as the current dictionary was
    // trained from (the drifted window and the rows before it), and the
    // held-out share of the window on top. A dictionary of the window alone
    // would fit that stretch of the data and no other, and data that
    // drifted once goes on changing.
    const int64_t trained_from = saturating_i64(static_cast<double>(current_size) /
                                                static_cast<double>(config.dict_size_ratio));
    const int64_t wanted = saturating_add(std::max(window, trained_from), window / 8);
    ROWPACK_ASSIGN_OR_RETURN(samples, recent_samples(config, names, key, current,
                                                     std::min(wanted, kMaxTrainingSampleBytes)));
    // The pending rows come after all of them: the replacement is judged on
    // a probe of those too.
    ROWPACK_ASSIGN_OR_RETURN(following,
                             pending_samples(config, names, group, key, kProbeRows, kProbeBytes));
  }
  // One sample in eight of the newest window is held out: both dictionaries
  // are judged on drifted values that neither was trained on.
  std::vector<std::string> training;
  std::vector<std::string> held_out;
  int64_t seen = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const bool newest = from_pending || seen < window;
    seen = saturating_add(seen, static_cast<int64_t>(samples[i].size()));
    (newest && i % 8 == 7 ? held_out : training).push_back(std::move(samples[i]));
  }
  int64_t training_bytes = 0;
  for (const std::string& v : training) {
    training_bytes = saturating_add(training_bytes, static_cast<int64_t>(v.size()));
  }
  // The rows drawn from must hold a window, as much as showed the drift and
  // never less than a first dictionary needs; what the held-out share
  // takes from them does not count against it, since the replacement is
  // no smaller than the dictionary it replaces.
  const int64_t drawn_from = from_pending ? group.total_bytes : seen;
  if (drawn_from < window || training.empty() || held_out.empty()) {
    return too_few(training.size() + held_out.size());
  }
  ROWPACK_INFO(kLog,
               "{}.{}: group {} compresses {:.2f}x with dictionary {}, down from {:.2f}x: "
               "training a new one",
               config.table, config.column, key, old_ratio, current, *baseline);
  // Sized for the data it is to compress: all the pending rows (the held-out
  // ones too), or as much as the current dictionary was trained from.
  const int64_t target = replacement_dict_size(
      config, from_pending ? group.total_bytes : training_bytes, current_size);
  return Retrained(RetrainPlan{current, target, std::move(training), std::move(held_out),
                               std::move(following), evidence, window, old_ratio});
}

Result<std::optional<int32_t>> Run::adopt_retrained(const TransparentCompressConfig& config,
                                                    std::string_view key, const RetrainPlan& plan,
                                                    const Bytes& dict) {
  using Retrained = std::optional<int32_t>;
  const int32_t current = plan.current;
  const std::vector<std::string>& held_out = plan.held_out;
  ROWPACK_ASSIGN_OR_RETURN(const Stored old_stored, probe(config, current, held_out));
  ROWPACK_ASSIGN_OR_RETURN(const Stored old_following, probe(config, current, plan.following));

  // Saved with no key: the key stays the first dictionary's, which earlier
  // versions go on using. Undone unless the new one pays.
  ROWPACK_RETURN_IF_ERROR(execute(db_, "savepoint rowpack_retrain"));
  Result<Retrained> kept = [&]() -> Result<Retrained> {
    ROWPACK_ASSIGN_OR_RETURN(const int64_t id64,
                             insert_maintenance_dict(db_, std::nullopt, dict.span()));
    if (id64 > std::numeric_limits<int32_t>::max()) {
      return Error(fmt::format("dictionary id {} does not fit 32 bits", id64));
    }
    const auto id = static_cast<int32_t>(id64);
    ROWPACK_ASSIGN_OR_RETURN(const Stored new_stored, probe(config, id, held_out));
    ROWPACK_ASSIGN_OR_RETURN(const Stored new_following, probe(config, id, plan.following));
    const auto old_r = compression_ratio(old_stored.before, old_stored.after);
    const auto new_r = compression_ratio(new_stored.before, new_stored.after);
    if (!old_r || !new_r || !retrained_dict_pays(config, *old_r, *new_r)) {
      ROWPACK_INFO(kLog,
                   "{}.{}: group {} keeps dictionary {}: a new one compresses its recent values "
                   "{:.2f}x against {:.2f}x, too little gain; drift is measured from here on",
                   config.table, config.column, key, current, new_r.value_or(0), old_r.value_or(0));
      return Retrained();
    }
    // Rows that came after the stretch it was trained from: one that
    // stores them larger fits that stretch alone.
    if (new_following.after > old_following.after) {
      ROWPACK_INFO(kLog,
                   "{}.{}: group {} keeps dictionary {}: a new one compresses its recent values "
                   "{:.2f}x against {:.2f}x, but the rows after them {:.2f}x against {:.2f}x; "
                   "drift is measured from here on",
                   config.table, config.column, key, current, *new_r, *old_r,
                   compression_ratio(new_following.before, new_following.after).value_or(0),
                   compression_ratio(old_following.before, old_following.after).value_or(0));
      return Retrained();
    }
    ROWPACK_RETURN_IF_ERROR(set_current_dict(db_, key, id, current));
    ROWPACK_INFO(kLog,
                 "{}.{}: group {} now uses dictionary {} ({}): its recent values compress {:.2f}x "
                 "with it, {:.2f}x with dictionary {}",
                 config.table, config.column, key, id, format_bytes(dict.size()), *new_r, *old_r,
                 current);
    return Retrained(id);
  }();
  if (kept.ok() && *kept) {
    ROWPACK_RETURN_IF_ERROR(execute(db_, "release rowpack_retrain"));
    return kept;
  }
  if (!kept.ok()) {
    // Undone with the failure; if undoing fails too, the transaction is
    // in trouble, which the failure itself tells the caller.
    (void)execute_unchecked(db_, "rollback to rowpack_retrain");
    (void)execute_unchecked(db_, "release rowpack_retrain");
    return kept;
  }
  // Undoing must work: after a failed rollback (out of memory, say) SQLite
  // may have ended the whole transaction, and what follows would run, and
  // report success, outside it.
  ROWPACK_RETURN_IF_ERROR_CTX(execute(db_, "rollback to rowpack_retrain"),
                              "could not undo the new dictionary");
  ROWPACK_RETURN_IF_ERROR_CTX(execute(db_, "release rowpack_retrain"),
                              "could not undo the new dictionary");
  // The data moved, but within what a dictionary can win back: the level
  // it compresses at now is the new baseline.
  DictRecord rebased;
  rebased.base_before = std::max(plan.evidence.before, plan.window);
  rebased.base_after = saturating_i64(static_cast<double>(rebased.base_before) / plan.old_ratio);
  ROWPACK_RETURN_IF_ERROR(store_dict_record(db_, key, current, rebased));
  return Retrained();
}

Result<bool> Run::revert_if_worse(const TransparentCompressConfig& config, const Names& names,
                                  std::string_view key, int32_t current, const Trial& trial) {
  if (auto kept = dict_size(trial.previous); !kept.ok()) {
    // Deleted since (no row): nothing to go back to.
    if (kept.error().sqlite_code()) return std::move(kept).error();
    return false;
  }
  // The newest values compressed with the current dictionary, a sample
  // spread over the trial's span: values it was not chosen on, since they
  // came after the stretch it was trained from. Going back as soon as the
  // replaced one would store them clearly smaller keeps a replacement that
  // wins only on that stretch from costing more than never retraining
  // would.
  const int64_t stride = std::max<int64_t>(1, trial.span / kTrialBytes);
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<std::string> judged,
                           recent_samples(config, names, key, current, trial.span, stride));
  ROWPACK_ASSIGN_OR_RETURN(const Stored with_current, probe(config, current, judged));
  ROWPACK_ASSIGN_OR_RETURN(const Stored with_previous, probe(config, trial.previous, judged));
  if (!replaced_dict_wins(config, with_current.after, with_previous.after)) return false;
  ROWPACK_RETURN_IF_ERROR(set_current_dict(db_, key, trial.previous));
  ROWPACK_INFO(kLog,
               "{}.{}: group {} goes back to dictionary {}: the newest values compressed with "
               "dictionary {} would take {} with it instead of {}",
               config.table, config.column, key, trial.previous, current,
               format_bytes(with_previous.after), format_bytes(with_current.after));
  return true;
}

Result<std::optional<Trial>> Run::record_compressed(const TransparentCompressConfig& config,
                                                    const ActiveGroup& group) {
  using Judged = std::optional<Trial>;
  if (group.dict.id <= 0 || group.written.before <= 0) return Judged();
  ROWPACK_ASSIGN_OR_RETURN(const std::optional<GroupDict> row, read_group_dict(db_, group.key));
  // Another connection may have retrained the group meanwhile; what this
  // call wrote with the old dictionary is no evidence on the new one.
  if (row && row->dict_id != group.dict.id) return Judged();
  ROWPACK_ASSIGN_OR_RETURN(const int64_t size, dict_size(group.dict.id));
  const DictRecord before = row ? row->record : DictRecord{};
  const int64_t window = drift_window_bytes(config, size);
  const DictRecord record =
      add_compressed(before, group.written.before, group.written.after, window);
  ROWPACK_RETURN_IF_ERROR(store_dict_record(db_, group.key, group.dict.id, record));
  if (!row || !row->previous_id) return Judged();
  const std::optional<int64_t> span = replacement_trial_span(before, record, window);
  return span ? Judged(Trial{*row->previous_id, *span}) : Judged();
}

}  // namespace rowpack::maintenance

/*
 * Drives maintenance as a series of short write transactions and tells the user what each one
 * achieved. run_slices first adds up the pending rows, then in each round trains missing
 * dictionaries outside the write lock, runs one slice, announces newly saved dictionaries and
 * pauses. Row counts come from the connection's change counter, and the progress bar, the stall
 * test and the outcome rest on them. A dictionary counts as new when its id is above the highest
 * in the last snapshot, so the snapshot is renewed after each announcement. The remaining
 * functions explain what stayed pending, reclaim file space and write the results as text or JSON.
 */
#include "slices.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <thread>
#include <utility>

#include "messages.h"

namespace rowpack::cli {

// The clock starts here, so the rate and the ETA include training and the pauses between slices,
// not just compression.
Progress::Progress(int64_t total_pending, double avg_bytes, bool quiet)
    : total_(total_pending),
      avg_(avg_bytes),
      quiet_(quiet),
      tty_(isatty(STDERR_FILENO) == 1),
      start_(Clock::now()) {}

void let_writers_in() { std::this_thread::sleep_for(kGapBetweenSlices); }

SliceResult run_slice(Database& db, const Options& o) {
  // A double takes at most 24 characters in this format and an int 11, so the statement fits. 17
  // significant digits read back as the same double.
  char sql[128];
  std::snprintf(sql, sizeof sql, "select zstd_incremental_maintenance(%.17g, 1, %d)", o.time_limit,
                o.jobs);
  return run_slice_of(db, o, sql);
}

SliceResult run_slice_of(Database& db, const Options& o, const std::string& call) {
  // Taken before the transaction opens, so that the time reported covers opening and committing it
  // as well as the call.
  const auto start = Clock::now();
  try {
    WriteTransaction transaction(db);
    const int64_t before = db.total_changes();
    const std::string more = db.scalar(call);
    const int64_t changes = db.total_changes() - before;
    transaction.commit();
    // Any answer but "0" counts as work left. The clock is read after the commit, when the pause
    // that follows is due.
    return {more != "0", changes, Clock::now() - start};
  } catch (Failure& f) {
    // Caught by non-const reference: the bare throw passes on this same object, so the advice
    // added here reaches the caller.
    if (f.busy) f.message += busy_advice(o);
    throw;
  }
}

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
  // The pause makes the busy time the wanted share of the whole: with load 0.25 a slice of 2 s is
  // followed by 2 * 0.75 / 0.25 = 6 s, so 2 of 8 s are busy. Load 1 gives 0 s, which the minimum
  // gap then raises to 150 ms. The load must be above zero, as it divides.
  const auto busy = std::chrono::duration<double>(took).count();
  const auto pause = std::chrono::duration<double>(busy * (1 - o.load) / o.load);
  std::this_thread::sleep_for(std::max<Clock::duration>(
      kGapBetweenSlices, std::chrono::duration_cast<Clock::duration>(pause)));
}

namespace {

// What a group's dictionary had done before the run: why it was retrained.
struct GroupBefore {
  int64_t dict_id = 0;
  DictRecord record;
};

// A snapshot to compare a later state with: ids above max_id are new, and groups holds the records
// as they stood before a retraining.
struct Dictionaries {
  int64_t max_id = 0;
  std::map<std::string, GroupBefore> groups;
};

// A missing table leaves the defaults. With max_id at 0, every dictionary with a positive id that
// appears later is then seen as new.
Dictionaries dictionaries_now(Database& db) {
  Dictionaries d;
  if (!has_dict_table(db)) return d;
  d.max_id = to_int(db.scalar("select coalesce(max(id), 0) from _zstd_dicts"));
  if (!has_group_dict_table(db)) return d;
  // Rows whose fields are not whole numbers say nothing here (status warns).
  for (const auto& r : db.query(
           "select chooser_key, dict_id, base_before, base_after, recent_before, recent_after "
           "from _zstd_group_dicts where typeof(dict_id) = 'integer' and typeof(base_before) = "
           "'integer' and typeof(base_after) = 'integer' and typeof(recent_before) = 'integer' "
           "and typeof(recent_after) = 'integer'")) {
    if (!r[0]) continue;
    d.groups[*r[0]] = {to_int(r[1]),
                       DictRecord{to_int(r[2]), to_int(r[3]), to_int(r[4]), to_int(r[5])}};
  }
  return d;
}

// A missing ratio would print as 0.00, so callers test it first.
std::string ratio_text(std::optional<double> ratio) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f\u00d7", ratio.value_or(0));
  return buf;
}

// Why maintenance retrained a group, from its dictionary's record before:
// its recent window compressed worse than its first one, or (when the
// window was not worse) a probe of its pending rows did.
std::string why_retrained(const std::optional<GroupBefore>& before) {
  // The snapshot held no usable record of the group, so only the general reason can be given.
  if (!before) return "its data drifted";
  const DictRecord& r = before->record;
  const auto base = compression_ratio(r.base_before, r.base_after);
  const auto recent = compression_ratio(r.recent_before, r.recent_after);
  // Both ratios must be known to be compared. With 4.00 at first and 3.20 lately the text reads
  // "compressed 3.20× against 4.00× at first".
  if (base && recent && *recent < *base) {
    return "its recent values compressed " + ratio_text(recent) + " against " + ratio_text(base) +
           " at first";
  }
  // Reached when the recent window is unknown or no worse than the first, which leaves the probe
  // as the reason.
  if (base) {
    return "a probe of its pending rows compressed worse than the " + ratio_text(base) +
           " its dictionary gave at first";
  }
  return "its data drifted";
}

// The dictionaries saved since `before`, each with its group and why.
std::vector<TrainedDictionary> trained_since(Database& db, const Dictionaries& before) {
  std::vector<TrainedDictionary> out;
  if (!has_dict_table(db)) return out;
  const bool group_table = has_group_dict_table(db);
  for (const auto& r :
       db.query("select id, chooser_key, length(dict) from _zstd_dicts where id > ?1 order by id",
                {std::to_string(before.max_id)})) {
    TrainedDictionary t;
    t.id = to_int(r[0]);
    t.bytes = to_int(r[2]);
    t.key = r[1];
    // A dictionary with a key of its own is a group's first. A retrained one is stored without a
    // key, and its group is found through the row of _zstd_group_dicts that points at it.
    if (t.key) {
      t.why = "the group's first";
      out.push_back(std::move(t));
      continue;
    }
    if (group_table) {
      const auto g =
          db.query("select chooser_key, previous_dict_id from _zstd_group_dicts where dict_id = ?1",
                   {std::to_string(t.id)});
      // Without such a row the key stays empty, and announce says that no record names the group.
      if (!g.empty()) {
        t.key = g[0][0];
        if (g[0][1]) {
          t.replaced = to_int(g[0][1]);
          t.replaced_bytes =
              to_int(db.scalar("select length(dict) from _zstd_dicts where id = ?1", {*g[0][1]}));
        }
      }
    }
    // Looked up in the snapshot, not in the table: the group's row already names the new
    // dictionary, while the reason lies in the old one's record.
    std::optional<GroupBefore> was;
    if (t.key) {
      if (auto it = before.groups.find(*t.key); it != before.groups.end()) was = it->second;
    }
    t.why = why_retrained(was);
    out.push_back(std::move(t));
  }
  return out;
}

void announce(Progress& progress, const TrainedDictionary& t) {
  const std::string group = t.key ? "group '" + *t.key + "'" : "a group no record names";
  if (!t.replaced) {
    progress.note("trained dictionary " + std::to_string(t.id) + " for " + group + ": " +
                  human_bytes(static_cast<double>(t.bytes)));
    return;
  }
  progress.note("retrained " + group + " (" + t.why + "): dictionary " + std::to_string(t.id) +
                ", " + human_bytes(static_cast<double>(t.bytes)) + ", replaces dictionary " +
                std::to_string(*t.replaced) + ", " +
                human_bytes(static_cast<double>(t.replaced_bytes)));
}

}  // namespace

WorkOutcome run_slices(Database& db, const Options& o, const std::vector<Compressed>& targets,
                       bool until_done) {
  int64_t total = 0;
  int64_t bytes = 0;
  std::vector<Training> trainings;
  // A group whose data drifted is retrained outside the slices as well,
  // before the first: the extension decides whether it is due.
  bool retraining = false;
  for (const Compressed& c : targets) {
    if (table_is_gone(db, c.table)) continue;
    // Taken before this column's rows are added. With columns of 1000 and 500 compressible rows,
    // the second one's trainings get 1000 and are due once 1000 rows are done.
    const int64_t compressible_before = total;
    const Groups pending = pending_groups(db, c);
    // Once one column may be due, the others are not checked: a single collection serves the whole
    // database.
    retraining = retraining || retraining_may_be_due(db, c, pending.groups);
    for (const Group& g : pending.groups) {
      if (g.fate == Group::Fate::WillTrain) {
        trainings.push_back({compressible_before, g.key.value_or(""), g.samples, false});
      }
      // Rows that maintenance would not compress are left out, or the bar could not reach its end.
      if (compressible(g)) {
        total += g.rows;
        bytes += g.bytes;
      }
    }
  }
  Progress progress(total, total > 0 ? static_cast<double>(bytes) / static_cast<double>(total) : 0,
                    o.quiet);
  WorkOutcome outcome;
  int64_t done = 0;
  // Every dictionary the run saves is announced once saved: a first one
  // the command foresaw is announced before its training as well, a
  // retraining only the extension decides on.
  Dictionaries known = dictionaries_now(db);
  const auto announce_new = [&] {
    for (TrainedDictionary& t : trained_since(db, known)) {
      // Foreseen means a first dictionary of a group in trainings, whose line was printed before
      // the training. It is still added to the outcome.
      const bool foreseen = t.key && !t.replaced &&
                            std::any_of(trainings.begin(), trainings.end(),
                                        [&](const Training& f) { return f.key == *t.key; });
      if (!foreseen) announce(progress, t);
      outcome.trained.push_back(std::move(t));
    }
    // Without a new snapshot the next round would announce the same dictionaries again.
    known = dictionaries_now(db);
  };
  for (;;) {
    // Those trained by the slice before but not announced yet (it went on
    // past the one it started on) are announced late rather than never.
    for (Training& t : trainings) {
      // Columns were added in order, so rows_before does not fall along the list, and the first
      // training not yet reached ends the search.
      if (done < t.rows_before) break;
      if (t.announced) continue;
      t.announced = true;
      progress.note("training dictionary for group '" + t.key + "' from " +
                    std::to_string(t.samples) + " samples\u2026");
      // The slice will stop at this one to train it, so later groups wait for their own round.
      if (!has_dict_table(db) || !has_dictionary(db, t.key)) break;
    }
    // Collecting lists every pending row: only worth it while a training
    // the command knows of still lacks its dictionary.
    const bool untrained = std::any_of(trainings.begin(), trainings.end(), [&](const Training& t) {
      return !has_dict_table(db) || !has_dictionary(db, t.key);
    });
    // Reads the flag and clears it, so a suspected drift causes a collection in the first round
    // only.
    const bool drifted = std::exchange(retraining, false);
    if ((untrained || drifted) && collect_training_samples(db) > 0) {
      // All of them are trained now, whichever slice would have reached them.
      for (Training& t : trainings) {
        if (t.announced || (has_dict_table(db) && has_dictionary(db, t.key))) continue;
        t.announced = true;
        progress.note("training dictionary for group '" + t.key + "' from " +
                      std::to_string(t.samples) + " samples\u2026");
      }
      train_collected_samples(db, o);
      announce_new();
    }
    const SliceResult slice = run_slice(db, o);
    done += slice.changes;
    progress.update(done);
    announce_new();
    outcome.more = slice.more;
    // Work left but nothing written: another slice would end the same way, so the loop stops here
    // even with until_done.
    outcome.stalled = slice.more && slice.changes == 0;
    outcome.rows_written = done;
    if (!slice.more || outcome.stalled || !until_done) break;
    pause_after_slice(o, slice.took);
  }
  progress.finish();
  return outcome;
}

// figures runs while the column's object is open, so it must write complete key and value pairs
// and leave that object open.
void write_columns(JsonResult& json, const std::vector<Compressed>& columns,
                   const std::function<void(size_t)>& figures) {
  json.key("columns");
  json.writer().StartArray();
  for (size_t i = 0; i < columns.size(); ++i) {
    json.writer().StartObject();
    json.text("table", columns[i].table);
    json.text("column", columns[i].column);
    figures(i);
    json.writer().EndObject();
  }
  json.writer().EndArray();
}

void write_trained(JsonResult& json, const std::vector<TrainedDictionary>& trained) {
  json.key("dictionaries_trained");
  auto& w = json.writer();
  w.StartArray();
  for (const TrainedDictionary& t : trained) {
    w.StartObject();
    json.number("id", t.id);
    json.key("group");
    if (t.key) {
      json.string(*t.key);
    } else {
      w.Null();
    }
    json.number("bytes", t.bytes);
    json.key("replaces");
    if (t.replaced) {
      w.Int64(*t.replaced);
    } else {
      w.Null();
    }
    json.text("why", t.why);
    w.EndObject();
  }
  w.EndArray();
}

int64_t report_pending(Database& db, const Options& o, const Compressed& c, const WorkOutcome& w,
                       const std::string& prefix) {
  if (pending_rows(db, c) == 0) return 0;
  // Stalled is tested first because a stalled run also has more set, and would otherwise be
  // explained as out of time.
  const After after = w.stalled ? After::Stalled : w.more ? After::TimeUp : After::Done;
  const Explanation e = explain_pending(db, c, after, o);
  for (const std::string& line : e.lines) say("%s%s\n", prefix.c_str(), line.c_str());
  return e.compressible;
}

std::string reclaim_space(Database& db) {
  // SQLite answers 2 for incremental mode, in which free pages can be released without rewriting
  // the whole file.
  std::string mode = db.scalar("pragma auto_vacuum");
  if (mode == "2") {
    db.exec("pragma incremental_vacuum");
    db.scalar("pragma wal_checkpoint(truncate)");
    return "incremental vacuum (auto_vacuum=incremental)";
  }
  // VACUUM fails inside a transaction, so this must run after the last commit. In WAL mode the
  // checkpoint that follows is what brings the smaller size to the database file.
  db.exec("vacuum");
  db.scalar("pragma wal_checkpoint(truncate)");
  return "VACUUM";
}

// A Failure becomes a warning and an empty string, so the caller can still report its finished
// work.
std::string reclaim_and_report(Database& db, const Options& o) {
  try {
    std::string how = reclaim_space(db);
    say("reclaimed free space with %s\n", how.c_str());
    return how;
  } catch (const Failure& f) {
    // The compression itself is done and committed.
    say_warning("warning: could not reclaim free space: " + f.message +
                (f.busy ? busy_advice(o) : "") + "; run `rowpack maintain " +
                shell_word(o.database) + " --vacuum` later");
    return "";
  }
}

void report_file_sizes(uintmax_t before, uintmax_t after) {
  say("file size: %s -> %s", human_bytes(static_cast<double>(before)).c_str(),
      human_bytes(static_cast<double>(after)).c_str());
  const std::string change = size_change(before, after);
  if (!change.empty()) say(" (%s)", change.c_str());
  say("\n");
}

}  // namespace rowpack::cli

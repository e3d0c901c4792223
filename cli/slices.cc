#include "slices.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "messages.h"

namespace rowpack::cli {

Progress::Progress(int64_t total_pending, double avg_bytes)
    : total_(total_pending),
      avg_(avg_bytes),
      tty_(isatty(STDOUT_FILENO) == 1),
      start_(Clock::now()) {}

void let_writers_in() { std::this_thread::sleep_for(kGapBetweenSlices); }

SliceResult run_slice(Database& db, const Options& o) {
  char sql[128];
  std::snprintf(sql, sizeof sql, "select zstd_incremental_maintenance(%.17g, 1, %d)", o.time_limit,
                o.jobs);
  return run_slice_of(db, o, sql);
}

SliceResult run_slice_of(Database& db, const Options& o, const std::string& call) {
  const auto start = Clock::now();
  try {
    WriteTransaction transaction(db);
    const int64_t before = db.total_changes();
    const std::string more = db.scalar(call);
    const int64_t changes = db.total_changes() - before;
    transaction.commit();
    return {more != "0", changes, Clock::now() - start};
  } catch (Failure& f) {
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
  const auto busy = std::chrono::duration<double>(took).count();
  const auto pause = std::chrono::duration<double>(busy * (1 - o.load) / o.load);
  std::this_thread::sleep_for(std::max<Clock::duration>(
      kGapBetweenSlices, std::chrono::duration_cast<Clock::duration>(pause)));
}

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
    const int64_t compressible_before = total;
    const Groups pending = pending_groups(db, c);
    retraining = retraining || retraining_may_be_due(db, c, pending.groups);
    for (const Group& g : pending.groups) {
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

}  // namespace rowpack::cli

// How the command runs maintenance: slice after slice, each in a write
// transaction of its own, with the gaps that let an application's writes
// in, training outside the write lock, progress, and what is left.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "columns.h"
#include "database.h"
#include "options.h"
#include "output.h"

namespace rowpack::cli {

// Between two slices the write lock is free for this long at least. A
// connection waiting for it in SQLite's busy handler retries at least every
// 100 ms, so it gets its turn in the gap instead of waiting for the next
// one, and the one after, until its busy timeout runs out.
inline constexpr std::chrono::milliseconds kGapBetweenSlices{150};

// The same gap after the command's other writes (enabling, a dictionary's
// save): in rollback-journal mode a reader holds off another connection's
// commit, so a read that followed a write at once would make a writer that
// waited for the write wait for the read as well.
void let_writers_in();

// A slice ends after the chunk during which its time limit ran out, so a
// chunk is the least time it holds the write lock (besides training). The
// configuration's default (1.67 MB) takes about a second at level 19; a
// third of it keeps an application's writes from waiting that long, at the
// cost of a few more, equally cheap, chunk statements.
inline constexpr int64_t kChunkBytes = 500000;

// Progress goes to standard error, so that standard output carries only
// results (for a pipe, a script or --json); -q silences it.
class Progress {
 public:
  Progress(int64_t total_pending, double avg_bytes, bool quiet);

  // A line of its own, also in the middle of a progress bar.
  void note(const std::string& text) {
    if (quiet_) return;
    // Results written so far come first where both streams share a screen.
    std::fflush(stdout);
    if (tty_ && bar_shown_) std::fputs("\n", stderr);
    bar_shown_ = false;
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
  }

  void update(int64_t done) {
    done = std::min(done, total_);
    if (done == last_done_) return;  // nothing new to say
    last_done_ = done;
    if (quiet_) return;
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
    std::fflush(stdout);
    std::fputs(line, stderr);
    std::fflush(stderr);
  }

  void finish() {
    if (tty_ && bar_shown_) std::fputs("\n", stderr);
    bar_shown_ = false;
  }

 private:
  int64_t total_;
  double avg_;
  bool quiet_;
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
SliceResult run_slice(Database& db, const Options& o);
// The same for another call that returns 1 while work is left.
SliceResult run_slice_of(Database& db, const Options& o, const std::string& call);

// Dictionaries are trained before the slice and outside its write
// transaction: the samples are copied in one short read into the
// connection's temp database, and the training reads only that, so an
// application's writes wait for no training, only for the dictionary's
// save. The number of groups whose samples were collected.
int64_t collect_training_samples(Database& db);

void train_collected_samples(Database& db, const Options& o);

void pause_after_slice(const Options& o, Clock::duration took);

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

// A dictionary that a run trained, as it announces it.
struct TrainedDictionary {
  int64_t id = 0;
  int64_t bytes = 0;
  std::optional<std::string> key;   // the group; nothing when no record names it
  std::optional<int64_t> replaced;  // a retraining: the dictionary it replaced
  int64_t replaced_bytes = 0;
  std::string why;
};

struct WorkOutcome {
  bool more = false;         // the last slice ended with work left
  bool stalled = false;      // ... and made no progress
  int64_t rows_written = 0;  // compressed rows, and trained dictionaries' rows
  std::vector<TrainedDictionary> trained;
};

WorkOutcome run_slices(Database& db, const Options& o, const std::vector<Compressed>& targets,
                       bool until_done);

// The lines about what a run left pending in `c`; the count of rows
// maintenance would still compress.
int64_t report_pending(Database& db, const Options& o, const Compressed& c, const WorkOutcome& w,
                       const std::string& prefix);

std::string reclaim_space(Database& db);

// How the space was reclaimed: "VACUUM"; empty when it could not be (the
// warning says why).
std::string reclaim_and_report(Database& db, const Options& o);

void report_file_sizes(uintmax_t before, uintmax_t after);

// The columns a run worked on, for --json: each one's table and column, and
// the figures `figures(i)` writes for the i-th.
void write_columns(JsonResult& json, const std::vector<Compressed>& columns,
                   const std::function<void(size_t)>& figures);

// The figures of trained dictionaries, for --json.
void write_trained(JsonResult& json, const std::vector<TrainedDictionary>& trained);

}  // namespace rowpack::cli

// What maintenance does with a group of pending rows, decided from the
// configuration and the group's size alone. Maintenance acts on these
// decisions and the command announces them ahead, so both read them here.
#pragma once

#include <cstdint>
#include <optional>

#include "rules/config.h"

namespace rowpack {

// The dictionary that a group without one gets trained: its size, the
// samples the trainer is asked to keep, and the samples actually drawn
// (a group cannot give more than it has rows).
struct TrainingPlan {
  int64_t target = 0;
  int64_t samples = 0;
  int64_t drawn = 0;
};

// Training for a group of `rows` values of `total_bytes` bytes (characters
// for text, as length() counts them): nothing when the dictionary would be
// smaller than the configuration's minimum, and the group waits to grow.
std::optional<TrainingPlan> training_plan(const TransparentCompressConfig& config,
                                          int64_t total_bytes, int64_t rows);

// The least value data a group needs before it gets a dictionary.
double bytes_for_a_dictionary(const TransparentCompressConfig& config);

// The size of a dictionary trained from `training_bytes` to replace one of
// `current_size` bytes: no smaller than that one (trained on less data than
// it was, a smaller one would lose to it for its size alone), and at most
// the configuration's largest.
int64_t replacement_dict_size(const TransparentCompressConfig& config, int64_t training_bytes,
                              int64_t current_size);

// What a group's current dictionary has done: the bytes of the values first
// compressed with it, before and after (its baseline), and of those
// compressed since (the recent window). Kept as sums so that each
// maintenance call adds what its chunks wrote and reads nothing back.
struct DictRecord {
  int64_t base_before = 0;
  int64_t base_after = 0;
  int64_t recent_before = 0;
  int64_t recent_after = 0;
};

// The value bytes a ratio is measured over, in the baseline and in each
// recent window, for a dictionary of `dict_size` bytes: half the data such
// a dictionary is trained from (and no less than any dictionary needs), so
// that a window that shows drift also holds enough of the new data to train
// a replacement of about its size. A full training's worth would make a
// group wait for as much new data as it ever held before it could notice.
int64_t drift_window_bytes(const TransparentCompressConfig& config, int64_t dict_size);

// Adds `before` value bytes stored as `after`: to the baseline until it
// holds a window, to the recent window after that.
DictRecord add_compressed(const DictRecord& record, int64_t before, int64_t after, int64_t window);

// before / after; nothing when nothing was stored.
std::optional<double> compression_ratio(int64_t before, int64_t after);

enum class DriftCheck {
  kMeasuring,  // the baseline or the recent window is not full yet
  kSteady,     // the recent window compresses about as well: it starts over
  kDrifted,    // it compresses clearly worse: time to retrain
};

DriftCheck check_drift(const TransparentCompressConfig& config, const DictRecord& record,
                       int64_t window);

// Whether what the recent window holds so far (full or not) compresses
// clearly worse than the baseline: what rowpack status calls suspected
// drift. Maintenance acts on it once the window is full.
bool drift_suspected(const TransparentCompressConfig& config, const DictRecord& record,
                     int64_t window);

// Whether values that compress `ratio` times with a dictionary whose
// baseline is `baseline` show drift.
bool ratio_drifted(const TransparentCompressConfig& config, double baseline, double ratio);

// Whether a dictionary that replaced another is to be compared with that
// one after a call that took its record from `before` to `after`, and if
// so over how many of the newest value bytes compressed with it. It was
// chosen on values of the stretch it was trained from, and is judged on
// the values that follow: when they pass an eighth, a quarter and a half
// of a window and when its baseline is in, each time on those since the
// mark before, and then on each recent window. Each comparison reads a
// bounded sample, so a replacement costs four of them before its baseline
// is in and one per window after that.
std::optional<int64_t> replacement_trial_span(const DictRecord& before, const DictRecord& after,
                                              int64_t window);

// Whether a newly trained dictionary that compresses the same values
// `new_ratio` times instead of `old_ratio` is worth switching to: it must win
// back at least half the drift threshold, or the data merely moved within
// the noise and training again would not pay.
bool retrained_dict_pays(const TransparentCompressConfig& config, double old_ratio,
                         double new_ratio);

// Whether values that a group's current dictionary stores in
// `current_bytes` and the dictionary it replaced in `previous_bytes` send
// the group back to that one: the replacement loses them by more than a
// quarter of the drift threshold. Less is a tie between two dictionaries
// of the same data, and going back on it would throw away a training for
// nothing.
bool replaced_dict_wins(const TransparentCompressConfig& config, int64_t current_bytes,
                        int64_t previous_bytes);

// Whether values stored in `old_bytes` and `new_bytes` with the current
// dictionary are worth rewriting (the opt-in gain of the configuration).
bool recompression_pays(const TransparentCompressConfig& config, int64_t old_bytes,
                        int64_t new_bytes);

}  // namespace rowpack

/*
 * Turns sizes and byte counts into decisions about a group's dictionary: when to train one, when
 * it has drifted, and whether to switch, go back or recompress. Nothing is stored here; a
 * DictRecord comes in by reference and add_compressed returns an updated copy. That function fills
 * the baseline up to a window and the checks test fullness against one, so a record needs the same
 * window, as drift_window_bytes gives it, throughout. Ratios are original over stored bytes, so a
 * lower one is worse.
 */
#include "rules/group_decisions.h"

#include <algorithm>

#include "rules/maintenance_math.h"

namespace rowpack {

std::optional<TrainingPlan> training_plan(const TransparentCompressConfig& config,
                                          int64_t total_bytes, int64_t rows) {
  const int64_t target = maintenance::training_target_size(total_bytes, config.dict_size_ratio,
                                                           config.max_dict_size_bytes);
  // A target equal to the minimum still trains.
  if (target < config.min_dict_size_bytes_for_training) return std::nullopt;
  const int64_t samples = maintenance::training_sample_count(
      target, config.train_dict_samples_ratio, maintenance::average_size(total_bytes, rows));
  return TrainingPlan{target, samples, std::min(samples, rows)};
}

// The default minimum of 5000 at a ratio of 0.01 gives about 500,000 bytes.
double bytes_for_a_dictionary(const TransparentCompressConfig& config) {
  return static_cast<double>(config.min_dict_size_bytes_for_training) /
         static_cast<double>(config.dict_size_ratio);
}

int64_t replacement_dict_size(const TransparentCompressConfig& config, int64_t training_bytes,
                              int64_t current_size) {
  const int64_t target = maintenance::training_target_size(training_bytes, config.dict_size_ratio,
                                                           config.max_dict_size_bytes);
  // The cap comes last, so it wins over the current size: a 2 MiB dictionary under a 1 MiB maximum
  // is replaced by one of 1 MiB.
  return std::min(std::max(target, current_size), config.max_dict_size_bytes);
}

int64_t drift_window_bytes(const TransparentCompressConfig& config, int64_t dict_size) {
  const double trained_from =
      static_cast<double>(dict_size) / static_cast<double>(config.dict_size_ratio);
  // With a ratio of 0.01, a 100,000-byte dictionary stands for about 10,000,000 bytes of data, so
  // its window is about 5,000,000 unless the cap below is lower. The floor of 1 keeps an empty
  // record from counting as full.
  const double window = std::max({bytes_for_a_dictionary(config), trained_from / 2, 1.0});
  return std::min(maintenance::saturating_i64(window), maintenance::kMaxTrainingSampleBytes);
}

DictRecord add_compressed(const DictRecord& record, int64_t before, int64_t after, int64_t window) {
  DictRecord next = record;
  // Fullness is tested before adding, so an addition is never split: with a window of 1000 and 900
  // in the baseline, adding 300 makes it 1200 and leaves the recent sums alone.
  if (next.base_before < window) {
    next.base_before = maintenance::saturating_add(next.base_before, before);
    next.base_after = maintenance::saturating_add(next.base_after, after);
  } else {
    next.recent_before = maintenance::saturating_add(next.recent_before, before);
    next.recent_after = maintenance::saturating_add(next.recent_after, after);
  }
  return next;
}

std::optional<double> compression_ratio(int64_t before, int64_t after) {
  if (after <= 0 || before < 0) return std::nullopt;
  return static_cast<double>(before) / static_cast<double>(after);
}

bool ratio_drifted(const TransparentCompressConfig& config, double baseline, double ratio) {
  // NaN and 0 or less never retrain.
  if (!(config.drift_threshold > 0)) return false;
  // At a threshold of 0.05, a baseline of 4.0 drifts below about 3.8.
  return ratio < baseline * (1.0 - static_cast<double>(config.drift_threshold));
}

DriftCheck check_drift(const TransparentCompressConfig& config, const DictRecord& record,
                       int64_t window) {
  const auto baseline = compression_ratio(record.base_before, record.base_after);
  const auto recent = compression_ratio(record.recent_before, record.recent_after);
  // The test for missing ratios must come before they are dereferenced below.
  if (record.base_before < window || record.recent_before < window || !baseline || !recent) {
    return DriftCheck::kMeasuring;
  }
  return ratio_drifted(config, *baseline, *recent) ? DriftCheck::kDrifted : DriftCheck::kSteady;
}

bool drift_suspected(const TransparentCompressConfig& config, const DictRecord& record,
                     int64_t window) {
  const auto baseline = compression_ratio(record.base_before, record.base_after);
  const auto recent = compression_ratio(record.recent_before, record.recent_after);
  // An empty recent window has no ratio, so it raises no suspicion.
  return record.base_before >= window && baseline && recent &&
         ratio_drifted(config, *baseline, *recent);
}

std::optional<int64_t> replacement_trial_span(const DictRecord& before, const DictRecord& after,
                                              int64_t window) {
  // True only for the call that fills the recent window, so a window is compared once.
  if (before.recent_before < window && after.recent_before >= window) return window;
  int64_t mark_before = 0;
  // The marks must ascend, so that mark_before ends at the last one passed earlier. With a window
  // of 800, going from 150 to 450 passes 200 and 400 in one call and yields a single span, 450 -
  // 100 = 350.
  for (const int64_t mark : {window / 8, window / 4, window / 2, window}) {
    if (before.base_before >= mark) {
      mark_before = mark;
    } else if (after.base_before >= mark) {
      return after.base_before - mark_before;
    }
  }
  return std::nullopt;
}

bool retrained_dict_pays(const TransparentCompressConfig& config, double old_ratio,
                         double new_ratio) {
  // A negative threshold counts as 0, and then a tie is enough. At 0.05, an old ratio of 4.0 needs
  // about 4.1.
  const double half_threshold = std::max(static_cast<double>(config.drift_threshold), 0.0) / 2;
  return new_ratio >= old_ratio * (1.0 + half_threshold);
}

bool replaced_dict_wins(const TransparentCompressConfig& config, int64_t current_bytes,
                        int64_t previous_bytes) {
  if (current_bytes <= 0 || previous_bytes <= 0) return false;
  const double quarter_threshold = std::max(static_cast<double>(config.drift_threshold), 0.0) / 4;
  // At a threshold of 0.05, 100,000 current bytes lose only to fewer than about 98,750.
  return static_cast<double>(previous_bytes) <
         static_cast<double>(current_bytes) * (1.0 - quarter_threshold);
}

bool recompression_pays(const TransparentCompressConfig& config, int64_t old_bytes,
                        int64_t new_bytes) {
  if (!(config.recompress_min_gain > 0) || old_bytes <= 0) return false;
  // With a minimum gain of 0.25, 1000 bytes must shrink to 750 or less; growth gives a negative
  // gain and is refused.
  const double gain = 1.0 - static_cast<double>(new_bytes) / static_cast<double>(old_bytes);
  return gain >= static_cast<double>(config.recompress_min_gain);
}

}  // namespace rowpack

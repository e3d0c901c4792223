#include "rules/group_decisions.h"

#include <algorithm>

#include "rules/maintenance_math.h"

namespace rowpack {

std::optional<TrainingPlan> training_plan(const TransparentCompressConfig& config,
                                          int64_t total_bytes, int64_t rows) {
  const int64_t target = maintenance::training_target_size(total_bytes, config.dict_size_ratio,
                                                           config.max_dict_size_bytes);
  if (target < config.min_dict_size_bytes_for_training) return std::nullopt;
  const int64_t samples = maintenance::training_sample_count(
      target, config.train_dict_samples_ratio, maintenance::average_size(total_bytes, rows));
  return TrainingPlan{target, samples, std::min(samples, rows)};
}

double bytes_for_a_dictionary(const TransparentCompressConfig& config) {
  return static_cast<double>(config.min_dict_size_bytes_for_training) /
         static_cast<double>(config.dict_size_ratio);
}

}  // namespace rowpack

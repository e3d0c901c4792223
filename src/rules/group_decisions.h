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

}  // namespace rowpack

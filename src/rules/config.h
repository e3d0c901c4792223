// The configuration of one transparently compressed column: its record and
// the JSON reader for it. No database is involved; the texts are kept in
// _zstd_configs (config_table.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/error.h"

namespace rowpack {

// Chosen by measurement (docs/benchmarks.md, training): past it a larger
// dictionary gains little ratio and costs training time and read speed.
inline constexpr int64_t kDefaultMaxDictSizeBytes = 1 << 20;

// Chosen by measurement (docs/dictionaries-and-levels.md): well above the
// ratio's noise between windows of the same data, well below what a change
// of the data's kind costs.
inline constexpr float kDefaultDriftThreshold = 0.05f;

struct TransparentCompressConfig {
  std::string table;
  std::string column;
  int8_t compression_level = 0;
  std::string dict_chooser;
  int64_t min_dict_size_bytes_for_training = 5000;
  float dict_size_ratio = 0.01f;
  float train_dict_samples_ratio = 100.0f;
  int64_t incremental_compression_step_bytes = 1666666;
  // No group's dictionary is trained larger (the ratio above decides below
  // it). Configurations stored without the key get this default.
  int64_t max_dict_size_bytes = kDefaultMaxDictSizeBytes;
  // A group's dictionary is retrained once its recent values compress this
  // much worse than the values it was first used on (a share of the ratio;
  // 0 or less never retrains). Earlier versions ignore the key.
  float drift_threshold = kDefaultDriftThreshold;
  // Opt-in: rows compressed with a group's earlier dictionary are compressed
  // again with its current one when that saves at least this share of their
  // size (0 or less: never).
  float recompress_min_gain = 0.0f;
};

// The compression levels a configuration can hold (the reader refuses the
// rest); zstd takes those beyond its own range for its nearest.
using ConfigLevel = decltype(TransparentCompressConfig::compression_level);
static_assert(std::is_signed_v<ConfigLevel>);
inline constexpr int kMaxConfigLevel = (1 << (8 * sizeof(ConfigLevel) - 1)) - 1;
inline constexpr int kMinConfigLevel = -kMaxConfigLevel - 1;

// Parses the object or array form. The error's message is the reader's,
// ending in " at line {line} column {column}".
Result<TransparentCompressConfig> parse_config(std::string_view json);

}  // namespace rowpack

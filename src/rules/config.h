// The configuration of one transparently compressed column: its record and
// the JSON reader for it. No database is involved; the texts are kept in
// _zstd_configs (config_table.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace rowpack {

// Chosen by measurement (README, "Dictionary size"): past it a larger
// dictionary gains little ratio and costs training time and read speed.
inline constexpr int64_t kDefaultMaxDictSizeBytes = 1 << 20;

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
};

// Parses the object or array form. The error's message is the reader's,
// ending in " at line {line} column {column}".
Result<TransparentCompressConfig> parse_config(std::string_view json);

}  // namespace rowpack

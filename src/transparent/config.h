// The configuration of one transparently compressed column: its record, the
// JSON reader for it, and the table _zstd_configs that stores the texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sqlite/api.h"

namespace rowpack {

struct TransparentCompressConfig {
  std::string table;
  std::string column;
  int8_t compression_level = 0;
  std::string dict_chooser;
  int64_t min_dict_size_bytes_for_training = 5000;
  float dict_size_ratio = 0.01f;
  float train_dict_samples_ratio = 100.0f;
  int64_t incremental_compression_step_bytes = 1666666;
};

// Parses the object or array form. The error's message is the reader's,
// ending in " at line {line} column {column}".
Result<TransparentCompressConfig> parse_config(std::string_view json);

extern const std::string_view kCreateConfigTable;

// Creates _zstd_configs if needed and stores `json` unchanged.
Status store_config(sqlite3* db, std::string_view json);
// All stored configurations, in the order SQLite returns them; empty when
// _zstd_configs does not exist.
Result<std::vector<TransparentCompressConfig>> load_configs(sqlite3* db);

}  // namespace rowpack

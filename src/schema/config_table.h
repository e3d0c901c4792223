// The table _zstd_configs: every enabled column's configuration, stored as
// the JSON text it was enabled with and read back through parse_config.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rules/config.h"
#include "sqlite/api.h"

namespace rowpack {

extern const std::string_view kCreateConfigTable;

// Creates _zstd_configs if needed and stores `json` unchanged.
Status store_config(sqlite3* db, std::string_view json);
// A row of _zstd_configs that does not read as a configuration (edited by
// hand, say), with the table and column that its JSON still names, where it
// is JSON that names them.
struct UnreadableConfig {
  int64_t id = 0;
  Error error;
  std::optional<std::string> table;
  std::optional<std::string> column;
};

struct StoredConfigs {
  std::vector<TransparentCompressConfig> configs;
  std::vector<UnreadableConfig> unreadable;
};

// The table and column that a row of _zstd_configs names, read by SQLite's
// JSON reader whether or not the row reads as a configuration.
struct ConfigNames {
  int64_t id = 0;
  std::optional<std::string> table;
  std::optional<std::string> column;
};
Result<std::vector<ConfigNames>> config_names(sqlite3* db);

// All stored configurations, in the order SQLite returns them, and the rows
// that do not read as one; both empty when _zstd_configs does not exist.
Result<StoredConfigs> load_configs(sqlite3* db);

}  // namespace rowpack

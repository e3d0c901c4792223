// The table _zstd_configs: every enabled column's configuration, stored as
// the JSON text it was enabled with and read back through parse_config.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "sqlite/api.h"
#include "transparent/config.h"

namespace rowpack {

extern const std::string_view kCreateConfigTable;

// Creates _zstd_configs if needed and stores `json` unchanged.
Status store_config(sqlite3* db, std::string_view json);
// All stored configurations, in the order SQLite returns them; empty when
// _zstd_configs does not exist.
Result<std::vector<TransparentCompressConfig>> load_configs(sqlite3* db);

}  // namespace rowpack

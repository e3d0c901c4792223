#pragma once

#include "sqlite/call.h"

namespace rowpack {

// zstd_incremental_maintenance(time_limit, target_load) -> 0 done, 1 more work
Result<Value> zstd_incremental_maintenance(Call& call);

}  // namespace rowpack

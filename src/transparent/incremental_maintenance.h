#pragma once

#include "sqlite/call.h"

namespace rowpack {

// zstd_incremental_maintenance(time_limit, target_load [, threads])
//   -> 0 done, 1 more work. threads: NULL or 1 the calling thread alone, 0
//   one per core; more compress (and train) on helper threads.
Result<Value> zstd_incremental_maintenance(Call& call);

}  // namespace rowpack

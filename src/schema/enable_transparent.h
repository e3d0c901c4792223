#pragma once

#include "sqlite/call.h"

namespace rowpack {

// zstd_enable_transparent(config_json) -> 'Done!'
Result<Value> zstd_enable_transparent(Call& call);

}  // namespace rowpack

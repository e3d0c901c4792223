// Leaving transparent compression: undoing it for a column, and rebuilding
// the view and triggers after the user changed the backing table.
#pragma once

#include "sqlite/call.h"

namespace rowpack {

// zstd_disable_transparent(table, column) -> 'Done!'
Result<Value> zstd_disable_transparent(Call& call);

// zstd_refresh_transparent(table) -> 'Done!'
Result<Value> zstd_refresh_transparent(Call& call);

}  // namespace rowpack

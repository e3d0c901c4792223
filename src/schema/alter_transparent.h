// Schema changes of a compressed table written as for the plain table: one
// statement, applied to the backing table, the view and its triggers, all
// or nothing.
#pragma once

#include "sqlite/call.h"

namespace rowpack {

// zstd_alter_transparent(table, sql) -> 'Done!'
Result<Value> zstd_alter_transparent(Call& call);

}  // namespace rowpack

#pragma once

#include "common/error.h"
#include "sqlite/api.h"

namespace rowpack {

// Performs every registration of the table in order; stops at the first refusal
// and returns that connection's SQLite error.
Status register_functions(sqlite3* db);

}  // namespace rowpack

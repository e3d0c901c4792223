#pragma once

#include "common/error.h"
#include "sqlite/api.h"

namespace rowpack {

// Performs the thirteen registrations in order; stops at the first refusal
// and returns that connection's SQLite error.
Status register_functions(sqlite3* db);

}  // namespace rowpack

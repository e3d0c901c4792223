#pragma once

#include "create_extension/error.h"
#include "create_extension/sqlite_api.h"

namespace rowpack {

// Performs the thirteen registrations in order; stops at the first refusal
// and returns that connection's SQLite error.
Status register_functions(sqlite3* db);

}  // namespace rowpack

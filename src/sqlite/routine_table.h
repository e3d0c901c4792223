// The process routine table: one copy of the host's sqlite3_api_routines
// entries, bound at every load.
#pragma once

#include <optional>
#include <string>

#include "sqlite/api.h"

namespace rowpack {

inline constexpr int kRequiredSqliteVersion = 3049001;

// Copies the host's non-null entries (only those a 3.49.1 host defines).
// Returns the binding message on failure.
std::optional<std::string> bind_routine_table(const sqlite3_api_routines* host);

}  // namespace rowpack

// The process routine table: one copy of the host's sqlite3_api_routines
// entries, bound at every load.
#pragma once

#include <optional>
#include <string>

#include "sqlite/api.h"

namespace rowpack {

inline constexpr int kRequiredSqliteVersion = 3049001;

// Every connection of the process calls through one table: binding a second
// SQLite library's entries (a Node program with better-sqlite3 and
// node-sqlite3, a Python program with two sqlite3 modules) would run the
// first library's connections on the second's code, which crashes. The
// refusal's message when `host` is such a library, nothing otherwise.
std::optional<std::string> other_library_message(const sqlite3_api_routines* host);

// Copies the host's non-null entries (only those a 3.49.1 host defines).
// Returns the binding message on failure.
std::optional<std::string> bind_routine_table(const sqlite3_api_routines* host);

}  // namespace rowpack

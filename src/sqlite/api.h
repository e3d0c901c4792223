// Every SQLite call of the extension goes through the process routine table
// bound at load time (routine_table.cc); this header makes the sqlite3_*
// names resolve to that table. Include it instead of sqlite3.h.
#pragma once

#include <sqlite3ext.h>

SQLITE_EXTENSION_INIT3

// Databases that a replicated engine keeps on several machines.
//
// dqlite replicates the WAL frames of a transaction when an execute request
// commits it: at most one transaction per step of an execute request, none
// from a query request, and frames not yet replicated are invisible even to
// the connection that wrote them. A rowpack function that commits by itself
// on such a database (maintenance in autocommit mode commits each chunk; a
// training sent as a query commits what is never replicated) would report
// work that was not kept, or bring the leader down. Inside an explicit
// transaction it commits nothing itself, and the COMMIT that the
// application sends as an execute request replicates all of it at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "sqlite/api.h"

namespace rowpack {

// The main database's VFS name when it is a replicated engine's (dqlite
// names its VFS "dqlite-{node id}"); nothing otherwise.
std::optional<std::string> replicated_vfs(sqlite3* db);

// Refuses `function`, which writes the main database, when that database is
// replicated and the connection is not inside an explicit transaction.
Status require_transaction_if_replicated(sqlite3* db, std::string_view function);

}  // namespace rowpack

// Which failures end a maintenance call. Most failures belong to one
// configuration or one group (a dropped table, a chooser that fails, a value
// a constraint refuses), and the call goes on without it; a failure that
// says the connection or its transaction is in trouble would only repeat for
// everything that follows, and may have undone work already done, so it ends
// the call.
#pragma once

#include "common/error.h"

namespace rowpack::maintenance {

// True when SQLite's (primary) result code means the connection itself is in
// trouble: busy, locked, out of memory or space, I/O, interrupted, corrupt,
// not a database, read-only, cannot open, locking protocol.
bool is_connection_failure(int sqlite_code);

// True when `error` must end the call: a connection failure by its SQLite
// code, or any failure after which the transaction the call runs in has
// ended (`transaction_ended`).
bool ends_call(const Error& error, bool transaction_ended);

}  // namespace rowpack::maintenance

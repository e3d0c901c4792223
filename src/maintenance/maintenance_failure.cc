/*
 * Sorts errors into those that end a maintenance call and those it can survive, by SQLite code and
 * transaction state.
 */
#include "maintenance/maintenance_failure.h"

#include "sqlite/api.h"

namespace rowpack::maintenance {

bool is_connection_failure(int sqlite_code) {
  // The low byte is the primary code: the extended SQLITE_BUSY_SNAPSHOT, 517, becomes 5,
  // SQLITE_BUSY.
  switch (sqlite_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_INTERNAL:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_INTERRUPT:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL: return true;
    default: return false;
  }
}

bool ends_call(const Error& error, bool transaction_ended) {
  if (transaction_ended) return true;
  const auto& code = error.sqlite_code();
  return code.has_value() && is_connection_failure(*code);
}

}  // namespace rowpack::maintenance

#include "maintenance/maintenance_failure.h"

#include <gtest/gtest.h>

#include "sqlite/api.h"

namespace rowpack::maintenance {
namespace {

// Extended codes count by their primary code: a refused statement skips a
// group, a connection in trouble ends the call.
TEST(MaintenanceFailure, ConnectionFailuresEndTheCallStatementFailuresDoNot) {
  struct Case {
    int code;
    bool ends;
  };
  const Case cases[] = {
      {SQLITE_BUSY, true},
      {SQLITE_BUSY_SNAPSHOT, true},
      {SQLITE_LOCKED_SHAREDCACHE, true},
      {SQLITE_NOMEM, true},
      {SQLITE_IOERR_READ, true},
      {SQLITE_FULL, true},
      {SQLITE_INTERRUPT, true},
      {SQLITE_CORRUPT_INDEX, true},
      {SQLITE_NOTADB, true},
      {SQLITE_READONLY_DBMOVED, true},
      {SQLITE_CANTOPEN, true},
      {SQLITE_PROTOCOL, true},
      {SQLITE_ERROR, false},
      {SQLITE_CONSTRAINT_CHECK, false},
      {SQLITE_CONSTRAINT_DATATYPE, false},
      {SQLITE_CONSTRAINT_FUNCTION, false},
      {SQLITE_MISMATCH, false},
      {SQLITE_TOOBIG, false},
      {SQLITE_SCHEMA, false},
      {SQLITE_RANGE, false},
  };
  for (const Case& c : cases) {
    const Error error = Error("x").with_sqlite_code(c.code).context("while compressing chunk");
    EXPECT_EQ(ends_call(error, false), c.ends) << c.code;
    // Whatever the failure, a transaction that ended under the call ends it.
    EXPECT_TRUE(ends_call(error, true)) << c.code;
  }
  EXPECT_FALSE(ends_call(Error("Query returned no rows"), false));
  EXPECT_TRUE(ends_call(Error("Query returned no rows"), true));
}

}  // namespace
}  // namespace rowpack::maintenance

// The host library is called directly here, so the sqlite3_* names must stay
// the library's own functions: SQLITE_CORE keeps the extension header from
// redirecting them into the routine table.
#define SQLITE_CORE 1
#include "bound_db.h"

#include <sqlite3.h>

#include "../portable.h"
#include "log/logger.h"
#include "sqlite/routine_table.h"

namespace rowpack_test {

namespace {

// Runs as an automatic extension while the connection opens: SQLite hands
// over its routine table just as it does to a loaded extension.
int bind_host_routines(sqlite3*, char** error_message, const sqlite3_api_routines* api) {
  if (auto failure = rowpack::bind_routine_table(api)) {
    *error_message = sqlite3_mprintf("%s", failure->c_str());
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}

}  // namespace

BoundDb::BoundDb()
    : Db(":memory:", Options{.load_extension = false, .while_opening = &bind_host_routines}) {}

void start_trace_logging() {
  set_env("ROWPACK_LOG", "trace");
  rowpack::log::start_logging();
}

}  // namespace rowpack_test

// The host library is called directly here, so the sqlite3_* names must stay
// the library's own functions: SQLITE_CORE keeps the extension header from
// redirecting them into the routine table.
#define SQLITE_CORE 1
#include "host_connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>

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

void (*entry_point())() { return reinterpret_cast<void (*)()>(&bind_host_routines); }

}  // namespace

HostConnection::HostConnection() {
  sqlite3_auto_extension(entry_point());
  int rc = sqlite3_open(":memory:", &db_);
  sqlite3_cancel_auto_extension(entry_point());
  if (rc != SQLITE_OK) ADD_FAILURE() << "opening :memory: failed: " << sqlite3_errmsg(db_);
}

HostConnection::~HostConnection() { sqlite3_close_v2(db_); }

void HostConnection::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << "exec failed: " << (err ? err : "?") << "\nSQL: " << sql;
  }
  sqlite3_free(err);
}

void start_trace_logging() {
  set_env("ROWPACK_LOG", "trace");
  rowpack::log::start_logging();
}

}  // namespace rowpack_test

// A real connection of the host SQLite for unit tests of code that talks to
// the database. Opening it binds the process routine table to the host
// library, exactly as loading the extension would, so the access layer and
// everything above it can be called directly.
#pragma once

#include <string>

#include "../stderr_capture.h"

struct sqlite3;

namespace rowpack_test {

class HostConnection {
 public:
  // A private in-memory database.
  HostConnection();
  ~HostConnection();
  HostConnection(const HostConnection&) = delete;
  HostConnection& operator=(const HostConnection&) = delete;

  sqlite3* get() const { return db_; }

  // Runs a batch through the host library; a failure fails the current test.
  void exec(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// Sets ROWPACK_LOG=trace and starts the process logger, so that log lines
// of every level reach standard error. The first start in a process wins.
void start_trace_logging();

}  // namespace rowpack_test

// A host connection for unit tests of code that talks to the database.
// Opening it binds the process routine table to the host library, exactly as
// loading the extension would, so the access layer and everything above it
// can be called directly; the extension itself is not loaded.
#pragma once

#include "../stderr_capture.h"
#include "support/db.h"

namespace rowpack_test {

class BoundDb : public Db {
 public:
  // A private in-memory database.
  BoundDb();
};

// Sets ROWPACK_LOG=trace and starts the process logger, so that log lines
// of every level reach standard error. The first start in a process wins.
void start_trace_logging();

}  // namespace rowpack_test

// sqlite3_changes() reports the rows that the last INSERT, UPDATE or DELETE
// changed itself. Rows written by INSTEAD OF triggers do not count, and no
// interface sets the figure. A row written to a virtual table does count,
// so a statement that writes N rows to a virtual table that keeps nothing
// leaves the figure at N: the sink below is that table. It lives in the
// connection's temp database, so that writing it never takes a lock on the
// application's database files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "sqlite/api.h"
#include "sqlite/statement.h"

namespace rowpack {

// The module and the temp table of that name that the sink writes to. Only
// direct SQL may use them, never a view or trigger of a database.
inline constexpr std::string_view kChangesSinkTable = "_zstd_reported_changes";

// Makes the sink module known to `db`; its table is made on first use.
Status register_changes_sink(sqlite3* db);

// The statements that write to the sink, prepared on first use. They hold
// the connection open: release() them before it closes.
class ChangesSink {
 public:
  // Leaves sqlite3_changes(db) at `rows` (more than 0) and
  // sqlite3_last_insert_rowid(db) at `last_rowid`. sqlite3_total_changes(db)
  // grows by `rows`.
  Status report(sqlite3* db, int64_t rows, int64_t last_rowid);
  // Prepares both statements once the table has been made (by the first
  // report: it cannot be made while a statement runs), so that report(),
  // which runs where no error can reach the application any more, has as
  // little left to fail as possible. Errors here can still fail the write.
  Status prepare(sqlite3* db);
  void release();

 private:
  Status prepare_statements(sqlite3* db);

  bool made_ = false;
  std::optional<Statement> one_;   // one row, the common case
  std::optional<Statement> many_;  // :rows rows
};

}  // namespace rowpack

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
#include <string>
#include <string_view>

#include "common/error.h"
#include "sqlite/api.h"
#include "sqlite/statement.h"

namespace rowpack {

// The module, and the first choice of name for its temp table: a name the
// connection's temp database already uses for a table of its own is never
// written to, the sink then takes another.
inline constexpr std::string_view kChangesSinkTable = "_zstd_reported_changes";

// Makes the sink module known to `db`; its table is made by the sink.
Status register_changes_sink(sqlite3* db);

// The table and the statements that write to it, prepared on first use.
// They hold the connection open: release() them before it closes.
class ChangesSink {
 public:
  // Makes the table in the connection's temp database, unless made. Making
  // it is a schema change, which fails a statement of the connection that
  // is running meanwhile: the table is made when rowpack is loaded, where
  // none runs, and only failing that when a statement ends.
  Status make_table(sqlite3* db);
  // Leaves sqlite3_changes(db) at `rows` (more than 0) and
  // sqlite3_last_insert_rowid(db) at `last_rowid`. sqlite3_total_changes(db)
  // grows by `rows`.
  Status report(sqlite3* db, int64_t rows, int64_t last_rowid);
  // Prepares both statements once the table has been made, so that
  // report(), which runs where no error can reach the application any more,
  // has as little left to fail as possible. Errors here can still fail the
  // write.
  Status prepare(sqlite3* db);
  void release();

 private:
  Status prepare_statements(sqlite3* db);
  // Forgets the table, which is gone (dropped, or its creation rolled back).
  void forget_table();

  std::string table_;              // quoted, with its schema; empty until made
  std::optional<Statement> one_;   // one row, the common case
  std::optional<Statement> many_;  // :rows rows
};

}  // namespace rowpack

// What a client reads back after a write through a compressed table's view.
//
// SQLite counts no row that an INSTEAD OF trigger writes in
// sqlite3_changes(), and restores sqlite3_last_insert_rowid() when the
// trigger program ends, so after a write through the view both would say
// what a plain table never says: 0, and the id of some earlier insert.
// Drivers and ORMs build on both (a new object's id, a stale-row check).
// So the view's triggers report every row they write (zstd_report_write),
// and when the statement ends, before sqlite3_step() returns, the
// connection is set to what the plain table would report.
//
// The end of a statement is an event of the connection's trace callback,
// and so is the start of every trigger program, naming the statement that
// runs it. There is one trace callback per connection: when the application
// installs its own, a trigger runs unannounced, and the write fails rather
// than report wrong figures, unless the application has switched the
// reports off (zstd_write_reports).
#pragma once

#include "common/error.h"
#include "sqlite/api.h"
#include "sqlite/call.h"

namespace rowpack {

class WriteReports;

// The reports of `db`, made and installed on first use; owned by the
// connection. Handed to both functions below as their user data.
Result<WriteReports*> start_write_reports(sqlite3* db);

// Makes the table that sets the row count, unless made: where no statement
// of the connection runs, as after enabling.
void make_write_report_table(sqlite3* db);

// zstd_report_write(view, inserted): called by the view's triggers right
// after each write, which it reads changes() and, when `inserted` is 1,
// last_insert_rowid() of.
Result<Value> zstd_report_write(Call& call);

// zstd_write_reports(on) -> the previous setting. 1 (the default) reports
// ids and counts, installing the trace callback again; 0 leaves a write
// through the view with what a plain view reports (no id, no count).
Result<Value> zstd_write_reports(Call& call);

}  // namespace rowpack

// A compressed table's rows live in its backing table, which a migration
// tool that plans from what it reads may drop (it sees a table the models do
// not name). SQLite then fails every read of the view with a bare "no such
// table", raised while the statement is prepared, before any of rowpack's
// code runs. A stand-in registered under the backing table's name answers
// in its place: SQLite looks a missing table up among the connection's
// eponymous virtual tables, and the stand-in's constructor refuses with a
// message that says what is gone and what to do. While the backing table
// exists, SQLite finds it first and the stand-in is never asked.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "sqlite/api.h"

namespace rowpack {

// The message a read gets once the backing table of `table` is gone.
std::string backing_table_gone_message(std::string_view table);

// Stands in for the backing tables of the tables that the main database's
// configurations name. Reads the configurations; a database that has none
// (or does not exist yet) gets no stand-in.
Status guard_backing_tables(sqlite3* db);

// After a change of the schema that may have made `table` compressed or
// plain (enabled, disabled, dropped, renamed to or from that name): the
// stand-in follows the configurations, so that the name of a backing table
// that no configuration names is SQLite's own again. Best effort: a failure
// loses only the message.
void follow_configurations(sqlite3* db, std::string_view table);

}  // namespace rowpack

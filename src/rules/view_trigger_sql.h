// The SQL texts of the decompressing view and its INSTEAD OF triggers, built
// from the backing table's columns without a database. SQLite stores these
// texts verbatim, so they are fixed to the character.
//
// The view must answer every query as the table did, so it repeats what a
// function call would lose: a compressed column keeps its collation, and
// one of text affinity keeps that affinity through a scalar subquery whose
// arms are a column reference and a cast. The triggers find a row by its
// whole key compared with IS, so a NULL in a key column still matches, and
// refuse a write that the key cannot aim at one row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rules/sql_text.h"

namespace rowpack {

// Everything the view and trigger texts are built from.
struct TableShape {
  std::string table;                // the view's name
  std::string backing;              // the backing table's name
  std::vector<ColumnInfo> columns;  // of the backing table, in column order
  std::string rowid_alias;          // a name of the rowid that no column shadows
  // Text that only this view's definition holds: the decompressor finds the
  // database, and so the dictionaries, that the view belongs to by it.
  std::string db_tag;
  // The primary key is the rowid itself (an INTEGER PRIMARY KEY that SQLite
  // made an alias of it), so it never holds NULL. Not the declared type
  // alone decides: INTEGER PRIMARY KEY DESC is an ordinary key, NULL
  // included.
  bool key_is_rowid = false;
};

// The first statement of every trigger of the view, and how the last one,
// the report of what the trigger wrote, begins. SQLite announces each
// statement of a trigger program to the trace callback, but never the end
// of a program: the pair tells the reports which writes through a view
// happen inside another such write (a trigger of the table writing the
// table again), and which statements stopped halfway through one.
inline constexpr std::string_view kWriteBeginsStep = "select 'rowpack: write begins' where 0";
inline constexpr std::string_view kReportStepStart = "select zstd_report_write(";

// "old.`a` is `a` and old.`b` is `b`" over the primary-key columns.
std::string row_match_condition(const std::vector<ColumnInfo>& columns);

// The message of the refusal when several rows share a key that holds NULL.
std::string ambiguous_key_message(std::string_view table, std::string_view backing);

// The statement texts, exactly as they are executed (and stored by SQLite).
// Only the view can fail to build: a compressed column whose declared type
// has neither text nor blob affinity is refused, under the context
// "could not construct select in view".
std::string drop_view_sql(std::string_view table);
Result<std::string> view_sql(const TableShape& shape);
std::string insert_trigger_sql(const TableShape& shape);
std::string delete_trigger_sql(const TableShape& shape);
std::string update_trigger_sql(const TableShape& shape);

}  // namespace rowpack

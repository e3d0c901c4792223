// The rows of a compressed column that maintenance still has to compress,
// grouped by the value of the column's dict_chooser, in one pass over them.
//
// The groups are told apart by the bytes of the chooser value, which is how
// maintenance matches each row it reads to its group. The pass also lists
// each group's rowids, so that training a group's dictionary reads that
// group's rows alone instead of passing over every pending row once per
// group. The list is capped so that a call's memory does not grow with the
// table; a group whose rows are not all listed is read by scanning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sqlite/api.h"
#include "sqlite/statement.h"

namespace rowpack {

// How a row's chooser value names its group: NULL leaves the row out (no
// group); text that is valid UTF-8 is the key itself; a number is keyed by
// its text as SQLite's cast to text gives it (42 and '42' are one group); a
// blob, or text that is not valid UTF-8, names no group, and the row stays
// pending for that reason.
struct ChooserKey {
  enum class Kind { LeftOut, Key, Unusable };
  Kind kind = Kind::LeftOut;
  std::string_view key;  // Key: valid until the statement moves on
};

// The key of column `index` of the current row of `stmt`.
ChooserKey chooser_key(const Statement& stmt, int index);

// Pending rows whose chooser value names no group: how many, and the first.
struct UnusableKeys {
  int64_t count = 0;
  int64_t first_rowid = 0;
};

// One group: the pending rows whose chooser value is `dict_choice`.
struct PendingGroup {
  std::optional<std::string> dict_choice;
  int64_t count = 0;
  int64_t total_bytes = 0;      // sum of length() over the values
  std::vector<int64_t> rowids;  // the listed ones, ascending

  // Whether the list holds every row of the group.
  bool all_listed() const { return rowids.size() == static_cast<uint64_t>(count); }
};

// The quoted names and the condition that make up the listing query.
struct PendingRowsQuery {
  std::string_view backing;       // quoted
  std::string_view col;           // quoted
  std::string_view dictcol;       // quoted
  std::string_view rowid;         // a rowid name no column shadows
  std::string_view compressible;  // condition on {col}
  std::string_view chooser;       // the dict_chooser expression, as configured
};

// The text of the listing query: one row per pending row, in rowid order.
std::string pending_rows_sql(const PendingRowsQuery& query);

struct PendingRows {
  std::vector<PendingGroup> groups;
  UnusableKeys unusable;
};

// Runs the listing query and groups its rows, listing at most `max_listed`
// rowids in all (and none of the NULL group, which is never compressed).
// The groups come NULL first, then ordered by the bytes of the key, as
// SQLite's group by orders text under its default collation. Rows whose
// chooser value names no group are only counted; a failure of the query
// fails the listing.
Result<PendingRows> list_pending_rows(sqlite3* db, const PendingRowsQuery& query,
                                      size_t max_listed);

}  // namespace rowpack

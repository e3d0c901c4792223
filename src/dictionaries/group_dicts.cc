/*
 * Keeps one row per group key, naming the group's current dictionary, the one before it and four
 * numbers recorded for the current one. set_current_dict replaces the row when the dictionary
 * changes, store_dict_record refreshes the numbers while it stays the same, and current_dict_id
 * picks the id to use, with the keyed row of _zstd_dicts as its fallback. Both writers create the
 * table on demand, whereas the readers ask has_group_dict_table first and treat a missing table as
 * having no rows.
 */
#include "dictionaries/group_dicts.h"

#include <fmt/format.h>

#include "dictionaries/dict_table.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

// read_row fetches these by position and store_dict_record lists its values in the same order, so
// a change here has to be made in both places too.
constexpr std::string_view kColumns =
    "chooser_key, dict_id, trained_at, base_before, base_after, recent_before, recent_after, "
    "previous_dict_id";

}  // namespace

// Asks the catalogue because preparing a query on a missing table would be an error instead of an
// empty result. count(*) yields a row even when nothing matches, so getting none is reported as a
// failure.
Result<bool> has_group_dict_table(sqlite3* db) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(
          db, "select count(*) from main.sqlite_master where type = 'table' and name = ?"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, kGroupDictsTable));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return Error("Query returned no rows");
  ROWPACK_ASSIGN_OR_RETURN(const int64_t count, stmt.column_int64(0));
  return count > 0;
}

namespace {

// Expects a statement that selects kColumns and already stands on a row. The key is copied, since
// the text view belongs to the statement and would not outlive its next step.
Result<GroupDict> read_row(const Statement& stmt) {
  GroupDict g;
  ROWPACK_ASSIGN_OR_RETURN(const std::string_view key, stmt.column_text(0));
  g.key = std::string(key);
  ROWPACK_ASSIGN_OR_RETURN(g.dict_id, stmt.column_int32(1));
  // Null is what store_dict_record writes for a row it inserts itself; the optional then stays
  // empty, so an unknown time is not mistaken for a number.
  if (stmt.column_type(2) != SQLITE_NULL) {
    ROWPACK_ASSIGN_OR_RETURN(const int64_t at, stmt.column_int64(2));
    g.trained_at = at;
  }
  ROWPACK_ASSIGN_OR_RETURN(g.record.base_before, stmt.column_int64(3));
  ROWPACK_ASSIGN_OR_RETURN(g.record.base_after, stmt.column_int64(4));
  ROWPACK_ASSIGN_OR_RETURN(g.record.recent_before, stmt.column_int64(5));
  ROWPACK_ASSIGN_OR_RETURN(g.record.recent_after, stmt.column_int64(6));
  if (stmt.column_type(7) != SQLITE_NULL) {
    ROWPACK_ASSIGN_OR_RETURN(const int32_t previous, stmt.column_int32(7));
    g.previous_id = previous;
  }
  return g;
}

}  // namespace

// Only dict_id is a foreign key. previous_dict_id is a plain integer, so it does not keep the
// replaced dictionary from being deleted, and a reader must expect it to name one that is gone.
// The zero defaults supply the empty record that set_current_dict relies on.
Status create_group_dict_table(sqlite3* db) {
  return execute(db, fmt::format("create table if not exists {} (\n"
                                 "    chooser_key text primary key not null,\n"
                                 "    dict_id integer not null references _zstd_dicts(id),\n"
                                 "    trained_at integer,\n"
                                 "    base_before integer not null default 0,\n"
                                 "    base_after integer not null default 0,\n"
                                 "    recent_before integer not null default 0,\n"
                                 "    recent_after integer not null default 0,\n"
                                 "    previous_dict_id integer\n"
                                 ")",
                                 kGroupDictsTable));
}

Result<std::optional<GroupDict>> read_group_dict(sqlite3* db, std::string_view key) {
  ROWPACK_ASSIGN_OR_RETURN(const bool exists, has_group_dict_table(db));
  if (!exists) return std::optional<GroupDict>();
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt, Statement::prepare(db, fmt::format("select {} from {} where chooser_key = ?",
                                                         kColumns, kGroupDictsTable)));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, key));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return std::optional<GroupDict>();
  ROWPACK_ASSIGN_OR_RETURN(GroupDict g, read_row(stmt));
  return std::optional<GroupDict>(std::move(g));
}

// A row that cannot be read fails the whole call, so the caller never gets a partial list.
Result<std::vector<GroupDict>> read_group_dicts(sqlite3* db) {
  std::vector<GroupDict> rows;
  ROWPACK_ASSIGN_OR_RETURN(const bool exists, has_group_dict_table(db));
  if (!exists) return rows;
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt, Statement::prepare(db, fmt::format("select {} from {} order by chooser_key",
                                                         kColumns, kGroupDictsTable)));
  for (;;) {
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ROWPACK_ASSIGN_OR_RETURN(GroupDict g, read_row(stmt));
    rows.push_back(std::move(g));
  }
  return rows;
}

// Suppose key 'a' has dictionary 3 in _zstd_dicts and its row here names 7, stored without a key.
// The join finds 7 and returns it. Once 7 is deleted the join yields no row, and find_dict_id
// returns 3.
Result<std::optional<int32_t>> current_dict_id(sqlite3* db, std::string_view key) {
  ROWPACK_ASSIGN_OR_RETURN(const bool exists, has_group_dict_table(db));
  if (exists) {
    // A row whose dictionary was deleted by hand names nothing: the group
    // falls back on its first dictionary, as an earlier version would.
    ROWPACK_ASSIGN_OR_RETURN(
        Statement stmt,
        Statement::prepare(db, fmt::format("select g.dict_id from {} as g join _zstd_dicts as d "
                                           "on d.id = g.dict_id where g.chooser_key = ?",
                                           kGroupDictsTable)));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, key));
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (row) {
      ROWPACK_ASSIGN_OR_RETURN(const int32_t id, stmt.column_int32(0));
      return std::optional<int32_t>(id);
    }
  }
  // Reached without the table, without a row for the key, or with a row whose dictionary is gone.
  return find_dict_id(db, key);
}

// "Insert or replace" removes the old row first, so the columns left out go back to their
// defaults: a base_before of 900 becomes 0, and the new dictionary does not inherit the old one's
// numbers. With foreign keys enforced, `dict_id` must already be in _zstd_dicts.
Status set_current_dict(sqlite3* db, std::string_view key, int32_t dict_id,
                        std::optional<int32_t> previous) {
  ROWPACK_RETURN_IF_ERROR(create_group_dict_table(db));
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db, fmt::format("insert or replace into {} (chooser_key, dict_id, "
                                         "trained_at, previous_dict_id) values (?, ?, "
                                         "unixepoch(), ?)",
                                         kGroupDictsTable)));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, key));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(2, dict_id));
  if (previous) {
    ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(3, *previous));
  } else {
    // Without a previous dictionary the column is cleared, even if the replaced row named one.
    ROWPACK_RETURN_IF_ERROR(stmt.bind_null(3));
  }
  ROWPACK_RETURN_IF_ERROR(stmt.execute());
  return ok_status();
}

// ?2 serves both as the id to insert and as the condition on the existing row. If that row names 9
// and the call passes 7, the where clause fails and nothing changes. If it passes 9, the four
// numbers are overwritten, not added to, while trained_at and previous_dict_id stay as they were.
Status store_dict_record(sqlite3* db, std::string_view key, int32_t dict_id,
                         const DictRecord& record) {
  ROWPACK_RETURN_IF_ERROR(create_group_dict_table(db));
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(
          db,
          fmt::format("insert into {} ({}) values (?1, ?2, null, ?3, ?4, ?5, ?6, null) on conflict "
                      "(chooser_key) do update set base_before = ?3, base_after = ?4, "
                      "recent_before = ?5, recent_after = ?6 where dict_id = ?2",
                      kGroupDictsTable, kColumns)));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, key));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(2, dict_id));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(3, record.base_before));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(4, record.base_after));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(5, record.recent_before));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(6, record.recent_after));
  // The count of changed rows is dropped, so a record skipped because the dictionary has changed
  // also returns ok.
  ROWPACK_RETURN_IF_ERROR(stmt.execute());
  return ok_status();
}

}  // namespace rowpack

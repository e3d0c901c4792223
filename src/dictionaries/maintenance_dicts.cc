/*
 * Records the ids of dictionaries saved for maintenance in a table of their own, which lets the
 * clean-up leave an application's dictionaries alone. Saving and recording share one savepoint,
 * and forget_maintenance_dicts takes ids out again.
 */
#include "dictionaries/maintenance_dicts.h"

#include <fmt/format.h>

#include "dictionaries/dict_table.h"
#include "sqlite/statement.h"

namespace rowpack {

Result<bool> has_maintenance_dict_table(sqlite3* db) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(
          db, "select count(*) from main.sqlite_master where type = 'table' and name = ?"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, kMaintenanceDictsTable));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return Error("Query returned no rows");
  ROWPACK_ASSIGN_OR_RETURN(const int64_t count, stmt.column_int64(0));
  return count > 0;
}

Result<int64_t> save_maintenance_dict(sqlite3* db, const std::function<Result<int64_t>()>& save) {
  int64_t id = 0;
  const auto save_and_record = [&]() -> Status {
    // The save has to come first: insert_dict removes its new id from this record, so an entry
    // made earlier would be lost.
    ROWPACK_ASSIGN_OR_RETURN(id, save());
    // No foreign key to _zstd_dicts: the clean-up finds the columns that
    // hold values' dictionary ids by theirs.
    ROWPACK_RETURN_IF_ERROR(
        execute(db, fmt::format("create table if not exists main.{} (id integer primary key)",
                                kMaintenanceDictsTable)));
    // "Or ignore" lets `save` return an id that is already recorded.
    ROWPACK_ASSIGN_OR_RETURN(
        Statement record,
        Statement::prepare(db, fmt::format("insert or ignore into main.{} (id) values (?)",
                                           kMaintenanceDictsTable)));
    ROWPACK_RETURN_IF_ERROR(record.bind_int64(1, id));
    ROWPACK_RETURN_IF_ERROR(record.execute());
    return ok_status();
  };
  ROWPACK_RETURN_IF_ERROR(within_savepoint(db, "rowpack_save_dict", save_and_record));
  return id;
}

Result<int64_t> insert_maintenance_dict(sqlite3* db, std::optional<std::string_view> chooser_key,
                                        std::span<const std::byte> dict) {
  return save_maintenance_dict(db, [&] { return insert_dict(db, chooser_key, dict); });
}

Status forget_maintenance_dicts(sqlite3* db, std::string_view ids_json) {
  ROWPACK_ASSIGN_OR_RETURN(const bool recorded, has_maintenance_dict_table(db));
  // insert_dict comes through here for each dictionary, also in databases where nothing was ever
  // recorded; without this check the delete would fail there on the missing table.
  if (!recorded) return ok_status();
  return execute(db,
                 fmt::format("delete from main.{} where id in (select value from json_each(?))",
                             kMaintenanceDictsTable),
                 ids_json);
}

}  // namespace rowpack

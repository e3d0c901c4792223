/*
 * Runs the statements that create, fill and query _zstd_dicts on the caller's connection. A
 * dictionary enters through insert_dict, which returns its rowid after clearing what was
 * remembered under that id. Later read_dict goes from an id to the bytes, and find_dict_id from a
 * key to the id. Only create_dict_table makes the table, so it has to exist before the other three
 * run, or their prepare fails.
 */
#include "dictionaries/dict_table.h"

#include <fmt/format.h>

#include "common/text.h"
#include "dictionaries/dict_cache.h"
#include "dictionaries/maintenance_dicts.h"
#include "sqlite/statement.h"

namespace rowpack {

// Each statement tolerates what is already there, so the batch can be run again on an existing
// database, which is how delete_dict adds a missing trigger. The trigger calls zstd_dict_in_use,
// so a delete works only on a connection that has that function registered.
const std::string_view kCreateDictTableBatch =
    "\n"
    "        create table if not exists _zstd_dicts (\n"
    "            id integer primary key autoincrement,\n"
    "            chooser_key text unique,\n"
    "            dict blob not null\n"
    "        );\n"
    "        insert or ignore into _zstd_dicts values (-1, '[nodict]', ''); -- only added so "
    "foreign key is fulfilled\n"
    "        create trigger if not exists _zstd_dicts_in_use before delete on _zstd_dicts\n"
    "            begin\n"
    "                select raise(abort, 'rowpack: this dictionary is used by compressed values, "
    "which could never be read again without it; select zstd_delete_unused_dicts() deletes "
    "those that nothing uses') where zstd_dict_in_use(old.id);\n"
    "            end;\n"
    "        ";

Status create_dict_table(sqlite3* db) { return execute_batch(db, kCreateDictTableBatch); }

Result<int64_t> insert_dict(sqlite3* db, std::optional<std::string_view> chooser_key,
                            std::span<const std::byte> dict) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db, "insert into _zstd_dicts (chooser_key,dict) values (?, ?);"));
  if (chooser_key) {
    ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, *chooser_key));
  } else {
    // The unique constraint treats nulls as distinct, so there can be many dictionaries without a
    // key, while a second one under the same key fails the insert.
    ROWPACK_RETURN_IF_ERROR(stmt.bind_null(1));
  }
  ROWPACK_RETURN_IF_ERROR(stmt.bind_blob(2, dict));
  ROWPACK_ASSIGN_OR_RETURN(int64_t changes, stmt.execute());
  (void)changes;
  // Taken straight after the insert, because another insert on this connection would change the
  // value.
  const auto id = static_cast<int64_t>(sqlite3_last_insert_rowid(db));
  // The id may have been handed out before, in a transaction that was
  // rolled back, and a cache may still hold what it meant then.
  forget_dict_id(id);
  // Nor does the record of maintenance's dictionaries speak for it (a
  // _zstd_dicts dropped and made again hands out ids afresh): whoever saves
  // one for maintenance records it afterwards.
  ROWPACK_RETURN_IF_ERROR(forget_maintenance_dicts(db, fmt::format("[{}]", id)));
  return id;
}

Result<std::span<const std::byte>> read_dict(sqlite3* db, std::string_view schema, int32_t id,
                                             std::vector<std::byte>& out) {
  // A schema name cannot be a bound parameter, so it goes into the SQL text as a quoted
  // identifier.
  const std::string sql =
      schema.empty()
          ? std::string("select dict from _zstd_dicts where id = ?")
          : fmt::format("select dict from {}._zstd_dicts where id = ?", quote_identifier(schema));
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, sql));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(1, id));
  ROWPACK_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return Error("Query returned no rows");
  ROWPACK_ASSIGN_OR_RETURN(auto bytes, stmt.column_blob(0));
  // The blob belongs to the statement, which ends with this call, so the bytes are copied. The
  // returned span views `out` and holds only until the caller changes or destroys it.
  out.assign(bytes.begin(), bytes.end());
  return std::span<const std::byte>(out);
}

// Keys are unique, so a single step is enough. Dictionaries saved without a key are never found
// here, since null equals nothing in SQL.
Result<std::optional<int32_t>> find_dict_id(sqlite3* db, std::string_view chooser_key) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt, Statement::prepare(db, "select id from _zstd_dicts where chooser_key = ?"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, chooser_key));
  ROWPACK_ASSIGN_OR_RETURN(bool row, stmt.step());
  if (!row) return std::optional<int32_t>();
  ROWPACK_ASSIGN_OR_RETURN(int col, stmt.column_index("id"));
  ROWPACK_ASSIGN_OR_RETURN(int32_t id, stmt.column_int32(col));
  return std::optional<int32_t>(id);
}

}  // namespace rowpack

#include "dictionaries/dict_use.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "dictionaries/dict_cache.h"
#include "dictionaries/dict_table.h"
#include "dictionaries/group_dicts.h"
#include "dictionaries/maintenance_dicts.h"
#include "rules/names.h"
#include "sqlite/replication.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

// A column that holds the dictionary ids of values: it references
// _zstd_dicts. The group table references it too, but names a dictionary
// for rows to come, which no value needs: a group whose dictionary is gone
// falls back on its first one, or trains again.
struct DictIdColumn {
  std::string schema;
  std::string table;
  std::string column;
};

Result<std::vector<DictIdColumn>> dict_id_columns(sqlite3* db, bool main_only) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(
          db,
          "select d.name, m.name, f.\"from\" from pragma_database_list as d, "
          "pragma_table_list as m, pragma_foreign_key_list(m.name, d.name) as f where m.schema = "
          "d.name and m.type = 'table' and f.\"table\" = '_zstd_dicts' collate nocase and (?1 = 0 "
          "or d.name = 'main') and m.name <> ?2 order by d.seq, m.name"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(1, main_only ? 1 : 0));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(2, kGroupDictsTable));
  std::vector<DictIdColumn> found;
  for (;;) {
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) break;
    ROWPACK_ASSIGN_OR_RETURN(const std::string_view schema, stmt.column_text(0));
    ROWPACK_ASSIGN_OR_RETURN(const std::string_view table, stmt.column_text(1));
    ROWPACK_ASSIGN_OR_RETURN(const std::string_view column, stmt.column_text(2));
    found.push_back(DictIdColumn{std::string(schema), std::string(table), std::string(column)});
  }
  return found;
}

}  // namespace

Result<bool> dict_in_use(sqlite3* db, int64_t id) {
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<DictIdColumn> columns, dict_id_columns(db, false));
  for (const DictIdColumn& c : columns) {
    // The dictionary-id index answers without a scan.
    ROWPACK_ASSIGN_OR_RETURN(
        Statement stmt,
        Statement::prepare(db, fmt::format("select exists (select 1 from {}.{} where {} = ?)",
                                           quote_identifier(c.schema), quote_identifier(c.table),
                                           quote_identifier(c.column))));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(1, id));
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row) return Error("Query returned no rows");
    ROWPACK_ASSIGN_OR_RETURN(const int64_t used, stmt.column_int64(0));
    if (used != 0) return true;
  }
  return false;
}

namespace {

// Deletes the dictionaries `ids_json` names (a JSON array) from the main
// database, with what rowpack's own tables say of them, in one savepoint;
// the number deleted. The guard on _zstd_dicts refuses one that a value
// uses, and the whole deletion is undone then.
Result<int64_t> delete_dicts(sqlite3* db, const std::string& ids_json) {
  int64_t deleted = 0;
  const auto delete_all = [&]() -> Status {
    // The group rows that name a dictionary about to go first: with foreign
    // keys enforced, they would keep it from being deleted.
    ROWPACK_ASSIGN_OR_RETURN(const bool groups, has_group_dict_table(db));
    if (groups) {
      ROWPACK_RETURN_IF_ERROR(execute(db,
                                      fmt::format("delete from main.{} where dict_id in (select "
                                                  "value from json_each(?))",
                                                  kGroupDictsTable),
                                      ids_json));
      ROWPACK_RETURN_IF_ERROR(execute(db,
                                      fmt::format("update main.{} set previous_dict_id = null "
                                                  "where previous_dict_id in (select value from "
                                                  "json_each(?))",
                                                  kGroupDictsTable),
                                      ids_json));
    }
    ROWPACK_RETURN_IF_ERROR(forget_maintenance_dicts(db, ids_json));
    ROWPACK_ASSIGN_OR_RETURN(
        Statement dicts,
        Statement::prepare(db,
                           "delete from main._zstd_dicts where id in (select value from "
                           "json_each(?)) returning id"));
    ROWPACK_RETURN_IF_ERROR(dicts.bind_text(1, ids_json));
    for (;;) {
      ROWPACK_ASSIGN_OR_RETURN(const bool row, dicts.step());
      if (!row) break;
      ROWPACK_ASSIGN_OR_RETURN(const int64_t id, dicts.column_int64(0));
      // A cache may hand out what it holds until the next commit.
      forget_dict_id(id);
      ++deleted;
    }
    return ok_status();
  };
  ROWPACK_RETURN_IF_ERROR(within_savepoint(db, "rowpack_delete_dicts", delete_all));
  return deleted;
}

Result<bool> has_dict_table(sqlite3* db) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement exists,
      Statement::prepare(db,
                         "select count(*) from main.sqlite_master where type = 'table' and "
                         "name = '_zstd_dicts'"));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, exists.step());
  if (!row) return Error("Query returned no rows");
  ROWPACK_ASSIGN_OR_RETURN(const int64_t tables, exists.column_int64(0));
  return tables > 0;
}

}  // namespace

Result<int64_t> delete_unused_dicts(sqlite3* db) {
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<DictIdColumn> columns, dict_id_columns(db, true));
  std::string unused;
  for (const DictIdColumn& c : columns) {
    unused += fmt::format(" and id not in (select {} from main.{} where {} is not null)",
                          quote_identifier(c.column), quote_identifier(c.table),
                          quote_identifier(c.column));
  }
  // Only maintenance's own: a dictionary saved for the value functions is
  // used by values that no dictionary-id column names.
  ROWPACK_ASSIGN_OR_RETURN(const bool recorded, has_maintenance_dict_table(db));
  ROWPACK_ASSIGN_OR_RETURN(const bool grouped, has_group_dict_table(db));
  ROWPACK_ASSIGN_OR_RETURN(
      Statement removable,
      Statement::prepare(db, fmt::format("select json_group_array(id), count(*) from "
                                         "main._zstd_dicts where id > 0 and {}{}",
                                         maintenance_dict_condition(recorded, grouped), unused)));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, removable.step());
  if (!row) return Error("Query returned no rows");
  ROWPACK_ASSIGN_OR_RETURN(const int64_t count, removable.column_int64(1));
  if (count == 0) return int64_t{0};
  ROWPACK_ASSIGN_OR_RETURN(const std::string_view ids, removable.column_text(0));
  const std::string ids_json(ids);
  removable.reset();
  return delete_dicts(db, ids_json);
}

Result<int64_t> delete_dict(sqlite3* db, int64_t id) {
  if (id == kNoDictId) {
    return Error(fmt::format(
        "dictionary {} cannot be deleted: it is the placeholder that rows compressed without a "
        "dictionary name",
        kNoDictId));
  }
  ROWPACK_ASSIGN_OR_RETURN(const bool exists, has_dict_table(db));
  if (!exists) return int64_t{0};
  // The guard refuses the delete of a dictionary in use; a database of an
  // earlier version may not have it yet.
  ROWPACK_RETURN_IF_ERROR(create_dict_table(db));
  return delete_dicts(db, fmt::format("[{}]", id));
}

Result<Value> zstd_dict_in_use(Call& call) {
  ROWPACK_ASSIGN_OR_RETURN(const int64_t id, call.int64(0));
  ROWPACK_ASSIGN_OR_RETURN(const bool used, dict_in_use(call.db(), id));
  return Value(int64_t{used ? 1 : 0});
}

Result<Value> zstd_delete_unused_dicts(Call& call) {
  sqlite3* db = call.db();
  ROWPACK_RETURN_IF_ERROR(require_transaction_if_replicated(db, "zstd_delete_unused_dicts"));
  ROWPACK_ASSIGN_OR_RETURN(const bool exists, has_dict_table(db));
  if (!exists) return Value(int64_t{0});
  ROWPACK_ASSIGN_OR_RETURN(const int64_t deleted, delete_unused_dicts(db));
  return Value(int64_t{deleted});
}

Result<Value> zstd_delete_dict(Call& call) {
  sqlite3* db = call.db();
  ROWPACK_RETURN_IF_ERROR(require_transaction_if_replicated(db, "zstd_delete_dict"));
  ROWPACK_ASSIGN_OR_RETURN(const int64_t id, call.int64(0));
  ROWPACK_ASSIGN_OR_RETURN(const int64_t deleted, delete_dict(db, id));
  return Value(int64_t{deleted});
}

}  // namespace rowpack

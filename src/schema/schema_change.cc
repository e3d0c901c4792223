#include "schema/schema_change.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "log/logger.h"
#include "rules/schema_text.h"
#include "rules/sql_text.h"
#include "schema/config_table.h"
#include "schema/introspection.h"
#include "schema/schema_objects.h"
#include "sqlite/replication.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

// Foreign keys of other tables that reference a renamed table must follow it
// (to the backing table when compression is switched on, back when it is
// switched off): a view cannot be a parent key. SQLite rewrites them during
// a rename without the modern rename semantics only while enforcement is on,
// and enforcement can only be switched outside a transaction: so it is
// switched around the whole transaction and put back afterwards. A rebuild
// wants it off instead (see SchemaTransaction).
class ForeignKeysForTransaction {
 public:
  ForeignKeysForTransaction(sqlite3* db, bool wanted) : db_(db), wanted_(wanted) {}
  ForeignKeysForTransaction(const ForeignKeysForTransaction&) = delete;
  ForeignKeysForTransaction& operator=(const ForeignKeysForTransaction&) = delete;

  Status switch_over() {
    ROWPACK_ASSIGN_OR_RETURN(int32_t enforced, query_int32(db_, "pragma foreign_keys"));
    if ((enforced != 0) == wanted_) return ok_status();
    ROWPACK_RETURN_IF_ERROR(
        execute(db_, wanted_ ? "pragma foreign_keys=ON" : "pragma foreign_keys=OFF"));
    switched_ = true;
    return ok_status();
  }

  // Call only once the transaction has ended; inside one SQLite ignores it.
  ~ForeignKeysForTransaction() {
    if (!switched_) return;
    const int rc =
        execute_unchecked(db_, wanted_ ? "pragma foreign_keys=OFF" : "pragma foreign_keys=ON");
    if (rc != SQLITE_OK) {
      ROWPACK_WARN(log::kTransparent, "could not restore pragma foreign_keys: {}",
                   sqlite3_errstr(rc));
    }
  }

 private:
  sqlite3* db_;
  bool wanted_;
  bool switched_ = false;
};

std::vector<std::string> column_names(const std::vector<ColumnInfo>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const auto& c : columns) names.push_back(c.name);
  return names;
}

// A tag that no other view holds: 128 random bits.
std::string new_db_tag() {
  std::random_device entropy;
  return fmt::format("rowpack-db:{:08x}{:08x}{:08x}{:08x}", entropy(), entropy(), entropy(),
                     entropy());
}

// SQLite's rule for a rowid alias has exceptions the declared type does not
// show (INTEGER PRIMARY KEY DESC is an ordinary key): a one-column key that
// needed no index of its own is the rowid itself.
Result<bool> primary_key_is_rowid(sqlite3* db, std::string_view backing,
                                  const std::vector<ColumnInfo>& columns) {
  const auto keys =
      std::ranges::count_if(columns, [](const ColumnInfo& c) { return c.is_primary_key; });
  if (keys != 1) return false;
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt,
                           Statement::prepare(db,
                                              "select count(*) from pragma_index_list(?) "
                                              "where origin = 'pk'"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, backing));
  ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
  if (!row) return Error("Query returned no rows");
  ROWPACK_ASSIGN_OR_RETURN(const int64_t indexes, stmt.column_int64(0));
  return indexes == 0;
}

// The view and triggers are built from the backing table's columns (the
// rename has happened by now), with the collation each compressed column was
// declared with.
Result<TableShape> table_shape(sqlite3* db, std::string_view table, std::string_view backing,
                               std::vector<ColumnInfo> columns) {
  for (ColumnInfo& c : columns) {
    if (!c.to_compress || c.is_dict_id) continue;
    ROWPACK_ASSIGN_OR_RETURN_CTX(c.collation, column_collation(db, backing, c.name),
                                 fmt::format("could not read the collation of {}", c.name));
  }
  const std::optional<std::string_view> alias = rowid_alias(column_names(columns));
  if (!alias) return Error("no rowid alias left");
  ROWPACK_ASSIGN_OR_RETURN(const bool key_is_rowid, primary_key_is_rowid(db, backing, columns));
  return TableShape{std::string(table),  std::string(backing), std::move(columns),
                    std::string(*alias), new_db_tag(),         key_is_rowid};
}

void roll_back(sqlite3* db) {
  // SQLite may already have ended the transaction itself (for example after
  // an I/O error or a full disk); a ROLLBACK then would only fail.
  if (sqlite3_get_autocommit(db) != 0) return;
  const int rc = execute_unchecked(db, "ROLLBACK");
  if (rc != SQLITE_OK)
    ROWPACK_WARN(log::kTransparent, "could not roll back: {}", sqlite3_errstr(rc));
}

}  // namespace

// Inside the application's transaction: a savepoint, so that a failure
// undoes this change alone and the transaction stays the application's.
Status in_savepoint(sqlite3* db, const std::function<Status()>& body) {
  ROWPACK_RETURN_IF_ERROR_CTX(execute(db, "SAVEPOINT rowpack_schema_change"),
                              "Could not start transaction");
  Status done = body();
  if (done.ok()) {
    Status released = execute(db, "RELEASE rowpack_schema_change");
    if (released.ok()) return released;
    done = std::move(released).error().context("Could not commit transaction");
  }
  if (sqlite3_get_autocommit(db) == 0) {
    const int rc =
        execute_unchecked(db, "ROLLBACK TO rowpack_schema_change; RELEASE rowpack_schema_change");
    if (rc != SQLITE_OK) {
      ROWPACK_WARN(log::kTransparent, "could not roll back: {}", sqlite3_errstr(rc));
    }
  }
  return done;
}

Status in_schema_transaction(sqlite3* db, std::string_view function,
                             const std::function<Status()>& body, SchemaTransaction how) {
  // On a replicated database the change rides on the application's own
  // transaction, whose COMMIT the engine replicates (sqlite/replication.h).
  if (replicated_vfs(db)) {
    ROWPACK_RETURN_IF_ERROR(require_transaction_if_replicated(db, function));
    return in_savepoint(db, body);
  }
  // A migration tool runs each migration in one transaction: the change
  // becomes part of it, and is undone with it.
  if (how.joins_callers_transaction && sqlite3_get_autocommit(db) == 0) {
    return in_savepoint(db, body);
  }
  // Declared before the transaction starts, so it restores the setting only
  // after the transaction has ended, on every path.
  ForeignKeysForTransaction foreign_keys(db,
                                         how.foreign_keys == SchemaTransaction::ForeignKeys::On);
  if (how.foreign_keys != SchemaTransaction::ForeignKeys::AsCaller) {
    ROWPACK_RETURN_IF_ERROR_CTX(foreign_keys.switch_over(), "Could not start transaction");
  }
  ROWPACK_RETURN_IF_ERROR_CTX(execute(db, "BEGIN DEFERRED"), "Could not start transaction");
  Status done = body();
  if (done.ok()) {
    Status committed = execute(db, "COMMIT");
    if (committed.ok()) return committed;
    done = std::move(committed).error().context("Could not commit transaction");
  }
  roll_back(db);
  return done;
}

// The configurations of `table`, in the order SQLite returns them, read by
// the table and column their JSON names: a row edited by hand into one that
// no longer reads as a configuration still names its column. Names match
// without regard to ASCII case, as SQLite's own.
Result<std::vector<StoredColumn>> stored_columns_of(sqlite3* db, std::string_view table) {
  std::vector<StoredColumn> found;
  ROWPACK_ASSIGN_OR_RETURN(const std::vector<ConfigNames> rows, config_names(db));
  for (const ConfigNames& row : rows) {
    if (row.table && equal_ignoring_ascii_case(*row.table, table) && row.column) {
      found.push_back(StoredColumn{row.id, *row.table, *row.column});
    }
  }
  return found;
}

bool object_exists(sqlite3* db, std::string_view type, std::string_view name) {
  auto count = [&]() -> Result<int64_t> {
    ROWPACK_ASSIGN_OR_RETURN(
        Statement stmt,
        Statement::prepare(db, "select count(*) from sqlite_master where type = ? and name = ?"));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, type));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_text(2, name));
    ROWPACK_ASSIGN_OR_RETURN(bool row, stmt.step());
    if (!row) return Error("Query returned no rows");
    return stmt.column_int64(0);
  }();
  return count.ok() && *count != 0;
}

Status delete_stored(sqlite3* db, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) {
    RecordedStatements::note(fmt::format("delete from _zstd_configs where id = {}", id));
    ROWPACK_ASSIGN_OR_RETURN(Statement stmt,
                             Statement::prepare(db, "delete from _zstd_configs where id = ?"));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_int64(1, id));
    ROWPACK_ASSIGN_OR_RETURN(int64_t changed, stmt.execute());
    (void)changed;
  }
  return ok_status();
}

// Every index of `backing` that covers `dictcol` (its name may carry the
// table when the preferred one was taken).
Result<std::vector<std::string>> indexes_on(sqlite3* db, std::string_view backing,
                                            std::string_view dictcol) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db,
                         "select distinct il.name from pragma_index_list(?1) as il, "
                         "pragma_index_info(il.name) as ii where ii.name = ?2 order by il.name"));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, backing));
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(2, dictcol));
  std::vector<std::string> names;
  ROWPACK_ASSIGN_OR_RETURN(bool row, stmt.step());
  while (row) {
    ROWPACK_ASSIGN_OR_RETURN(std::string_view name, stmt.column_text(0));
    names.emplace_back(name);
    ROWPACK_ASSIGN_OR_RETURN(row, stmt.step());
  }
  return names;
}

// The backing table's columns as the view and triggers see them, with
// `compressed` marking the columns that stay compressed.
Result<std::vector<ColumnInfo>> backing_columns(sqlite3* db, std::string_view backing,
                                                const std::vector<std::string>& compressed) {
  ROWPACK_ASSIGN_OR_RETURN(std::vector<std::string> dict_id_columns,
                           get_dict_id_columns(db, backing));
  return get_column_infos(db, backing, "", compressed, dict_id_columns);
}

Status rename_keeping_references(sqlite3* db, std::string_view from, std::string_view to) {
  // Enforcement is switched on around a transaction of rowpack's own; inside
  // the caller's transaction it cannot be, and the other
  // tables' foreign keys would be left naming what is no longer a table.
  ROWPACK_ASSIGN_OR_RETURN(int32_t enforced, query_int32(db, "pragma foreign_keys"));
  if (enforced == 0) {
    ROWPACK_ASSIGN_OR_RETURN(const std::vector<std::string> children, tables_referencing(db, from));
    if (!children.empty()) {
      return Error(fmt::format(
          "the foreign keys of {} reference {}, and renaming it moves them only while foreign "
          "keys are enforced, which cannot be switched on inside a transaction: run \"pragma "
          "foreign_keys=ON\" before \"BEGIN IMMEDIATE\"",
          join(children, ", "), from));
    }
  }
  return rename_there_and_back(db, from, to);
}

Status rename_there_and_back(sqlite3* db, std::string_view from, std::string_view to) {
  ROWPACK_ASSIGN_OR_RETURN(int32_t legacy, query_int32(db, "pragma legacy_alter_table"));
  if (legacy == 0) ROWPACK_RETURN_IF_ERROR(execute(db, "pragma legacy_alter_table=ON"));
  Status renamed = run_statement(
      db, fmt::format("alter table {} rename to {}", quote_identifier(from), quote_identifier(to)));
  if (legacy == 0) {
    Status restored = execute(db, "pragma legacy_alter_table=OFF");
    if (renamed.ok() && !restored.ok()) return restored;
  }
  return renamed;
}

Status retarget_own_trigger_inserts(sqlite3* db, std::string_view on, std::string_view from,
                                    std::string_view to, std::string_view columns) {
  struct OwnTrigger {
    std::string name;
    std::string sql;
    bool changed = false;
  };
  std::vector<OwnTrigger> triggers;
  {
    // sqlite_master keeps them in the order they were made, which is the
    // order SQLite runs them in (the newest first).
    ROWPACK_ASSIGN_OR_RETURN(
        Statement stmt,
        Statement::prepare(db,
                           "select name, sql from main.sqlite_master where type = 'trigger' and "
                           "tbl_name = ? collate nocase order by rowid"));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, on));
    for (;;) {
      ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
      if (!row) break;
      ROWPACK_ASSIGN_OR_RETURN(const std::string_view name, stmt.column_text(0));
      ROWPACK_ASSIGN_OR_RETURN(const std::string_view sql, stmt.column_text(1));
      std::optional<std::string> retargeted =
          retarget_trigger_inserts(sql, from, quote_identifier(to), columns);
      const bool changed = retargeted.has_value();
      triggers.push_back(OwnTrigger{std::string(name),
                                    changed ? std::move(*retargeted) : std::string(sql), changed});
    }
  }
  if (std::none_of(triggers.begin(), triggers.end(),
                   [](const OwnTrigger& t) { return t.changed; })) {
    return ok_status();
  }
  // All of them made again, so that they keep their order.
  for (const OwnTrigger& t : triggers) {
    ROWPACK_RETURN_IF_ERROR(
        run_statement(db, fmt::format("drop trigger main.{}", quote_identifier(t.name))));
  }
  for (const OwnTrigger& t : triggers) {
    ROWPACK_RETURN_IF_ERROR_CTX(run_statement(db, t.sql),
                                fmt::format("Could not make the trigger {} again", t.name));
  }
  return ok_status();
}

Status create_view_and_triggers(sqlite3* db, std::string_view table, std::string_view backing,
                                std::vector<ColumnInfo> columns, bool view_exists) {
  // The table's own triggers that insert into the table again would insert
  // through the view from inside its insert trigger, which SQLite does not
  // run again (recursive triggers are off by default): the row would be
  // lost. They insert into the backing table instead, as on the table
  // they inserted into the table itself.
  std::vector<std::string> visible;
  for (const ColumnInfo& c : columns) {
    if (!c.is_dict_id) visible.push_back(quote_identifier(c.name));
  }
  ROWPACK_RETURN_IF_ERROR(
      retarget_own_trigger_inserts(db, backing, table, backing, "(" + join(visible, ", ") + ")"));
  ROWPACK_ASSIGN_OR_RETURN(TableShape shape, table_shape(db, table, backing, std::move(columns)));
  // Dropping the view takes every trigger on it along; the user's are made
  // again on the new one, from their own text. One that no longer fits (it
  // names a column that is gone) fails the whole change, with its name.
  std::vector<ViewTrigger> user_triggers;
  if (view_exists) {
    ROWPACK_ASSIGN_OR_RETURN(user_triggers, user_triggers_on_view(db, table, backing));
  }
  ROWPACK_RETURN_IF_ERROR(create_view(db, shape, view_exists));
  ROWPACK_RETURN_IF_ERROR(create_insert_trigger(db, shape));
  ROWPACK_RETURN_IF_ERROR(create_delete_trigger(db, shape));
  ROWPACK_RETURN_IF_ERROR(create_update_trigger(db, shape));
  return create_user_triggers(db, table, user_triggers);
}

Status create_user_triggers(sqlite3* db, std::string_view table,
                            const std::vector<ViewTrigger>& triggers) {
  for (const ViewTrigger& trigger : triggers) {
    ROWPACK_RETURN_IF_ERROR_CTX(
        run_statement(db, trigger.sql),
        fmt::format("Could not create the trigger {} on the view {} again", trigger.name, table));
  }
  return ok_status();
}

Result<std::vector<ViewTrigger>> move_references_to_backing(sqlite3* db, std::string_view table,
                                                            std::string_view backing,
                                                            bool view_exists) {
  std::vector<ViewTrigger> user_triggers;
  if (view_exists) {
    ROWPACK_ASSIGN_OR_RETURN(user_triggers, user_triggers_on_view(db, table, backing));
    ROWPACK_RETURN_IF_ERROR_CTX(
        run_statement(db, fmt::format("drop view {}", quote_identifier(table))),
        "Could not drop view");
  }
  ROWPACK_RETURN_IF_ERROR_CTX(rename_keeping_references(db, backing, table),
                              "Could not rename table");
  ROWPACK_RETURN_IF_ERROR_CTX(rename_keeping_references(db, table, backing),
                              "Could not rename table");
  return user_triggers;
}

}  // namespace rowpack

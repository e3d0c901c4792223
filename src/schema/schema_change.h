// The schema changes that switch a table's compression on and off, shared
// by enabling, disabling and refreshing: one transaction of their own, the
// rename between the table's name and its backing table, and the view and
// triggers built from the backing table's columns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rules/sql_text.h"
#include "schema/introspection.h"
#include "sqlite/api.h"

namespace rowpack {

// How a schema change meets the transaction it is called in.
struct SchemaTransaction {
  // Inside a transaction the caller already holds, the change runs as a
  // savepoint of it (a failure undoes the change alone and leaves the
  // caller's transaction usable); when false it is refused there, by the
  // nested "BEGIN DEFERRED" failing. Enabling stays refused: the caller
  // decides where its compression starts.
  bool joins_callers_transaction = true;
  // Foreign-key enforcement for a transaction of the change's own: on, so
  // that a rename carries the foreign keys of other tables along; off for a
  // rebuild, whose DROP TABLE of a parent table would otherwise delete
  // (or refuse to delete) the rows its children point at; the caller's for
  // a DROP TABLE, which then does what it does to a plain table. Inside
  // the caller's transaction the setting cannot be switched and stays the
  // caller's.
  enum class ForeignKeys { On, Off, AsCaller };
  ForeignKeys foreign_keys = ForeignKeys::On;
};

// Runs `body` between "BEGIN DEFERRED" and "COMMIT" ("Could not start
// transaction", "Could not commit transaction"), rolling back on any
// failure, or as a savepoint of the caller's transaction (see
// SchemaTransaction). On a replicated database, `function` (the caller's SQL
// name) runs inside the application's explicit transaction only, in a
// savepoint, and is refused outside one.
Status in_schema_transaction(sqlite3* db, std::string_view function,
                             const std::function<Status()>& body,
                             SchemaTransaction how = SchemaTransaction{});

// Renames a table without rewriting the other views and triggers that name
// it: they keep the name, which the view takes over when compression is
// switched on and the table takes back when it is switched off. SQLite's
// default rename would point them at the backing table, where they would
// read compressed values.
Status rename_keeping_references(sqlite3* db, std::string_view from, std::string_view to);

// The table's own triggers, which live on the backing table, that insert
// into `from` are made to insert into `to`, keeping the order in which
// SQLite runs them. `columns` is the column list an INSERT that names none
// gets (empty for none).
Status retarget_own_trigger_inserts(sqlite3* db, std::string_view on, std::string_view from,
                                    std::string_view to, std::string_view columns);

// Creates (or, when `view_exists`, re-creates) the view and its triggers
// over the backing table's `columns`. The user's own triggers on the view
// are created again on the new one.
Status create_view_and_triggers(sqlite3* db, std::string_view table, std::string_view backing,
                                std::vector<ColumnInfo> columns, bool view_exists);

// Foreign keys that reference the view `table` (a table created after
// enabling, by its ordinary name) are moved to the backing table, as
// enabling moved those made before: the view (when it exists) is dropped
// and the backing table renamed through the name and back; the caller makes
// the view again. The user's triggers on the view are returned to be made
// again with it.
Result<std::vector<ViewTrigger>> move_references_to_backing(sqlite3* db, std::string_view table,
                                                            std::string_view backing,
                                                            bool view_exists);
// Makes the user's triggers on the view again, from their own text.
Status create_user_triggers(sqlite3* db, std::string_view table,
                            const std::vector<ViewTrigger>& triggers);

// A row of _zstd_configs that names the table, with the names as it spells
// them (the schema's spelling).
struct StoredColumn {
  int64_t id = 0;
  std::string table;
  std::string column;
};

// The configurations of `table`, in the order SQLite returns them, read by
// the table and column their JSON names: a row edited by hand into one that
// no longer reads as a configuration still names its column. Names match
// without regard to ASCII case, as SQLite's own.
Result<std::vector<StoredColumn>> stored_columns_of(sqlite3* db, std::string_view table);

// Never fails: any failure of the lookup answers false.
bool object_exists(sqlite3* db, std::string_view type, std::string_view name);

// Deletes the rows of _zstd_configs with these ids.
Status delete_stored(sqlite3* db, const std::vector<int64_t>& ids);

// Every index of `backing` that covers `dictcol` (its name may carry the
// table when the preferred one was taken).
Result<std::vector<std::string>> indexes_on(sqlite3* db, std::string_view backing,
                                            std::string_view dictcol);

// The backing table's columns as the view and triggers see them, with
// `compressed` marking the columns that stay compressed.
Result<std::vector<ColumnInfo>> backing_columns(sqlite3* db, std::string_view backing,
                                                const std::vector<std::string>& compressed);

// Renames a table as rename_keeping_references does, without its refusal:
// for a rename there and back within one change, after which foreign keys
// of other tables name what they named before, enforced or not.
Status rename_there_and_back(sqlite3* db, std::string_view from, std::string_view to);

}  // namespace rowpack

// Questions about the user's schema, asked on the calling connection, and
// the connection-settings check. Table names are bound or quoted, never
// pasted raw.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rules/sql_text.h"
#include "sqlite/api.h"

namespace rowpack {

// Whether the main database's file holds anything yet; an in-memory
// database, whose size SQLite does not tell, counts as new. Asks the file,
// not the schema: reading the schema of a database not yet written fixes
// its encoding, and a "pragma encoding" after loading must still count.
bool main_database_exists(sqlite3* db);

// Never fails: any failure of the lookup answers false.
bool table_exists(sqlite3* db, std::string_view table);

// When the backing table of compressed `table` was renamed by hand (SQLite
// lets it be, and the view follows it): the table the view now reads from.
std::optional<std::string> renamed_backing_table(sqlite3* db, std::string_view table);

// The message that asks for the backing table's name back.
std::string renamed_backing_message(std::string_view table, std::string_view renamed);

Result<std::vector<ColumnInfo>> get_column_infos(sqlite3* db, std::string_view table,
                                                 std::string_view column_to_enable,
                                                 const std::vector<std::string>& already_compressed,
                                                 const std::vector<std::string>& dict_id_columns);

// A trigger that the user made on the view of a compressed table (an FTS
// index or an audit log kept in sync), as SQLite stores it.
struct ViewTrigger {
  std::string name;
  std::string sql;
};

// The triggers on the view `table` other than the view's own (this
// version's and the per-column update triggers of earlier ones, which
// write to `backing`): dropping the view would take them along.
Result<std::vector<ViewTrigger>> user_triggers_on_view(sqlite3* db, std::string_view table,
                                                       std::string_view backing);

// The tables whose foreign keys reference `name` (the view of a compressed
// table, which no key can reference: SQLite answers "foreign key mismatch").
Result<std::vector<std::string>> tables_referencing(sqlite3* db, std::string_view name);

// What enabling must know about a table beyond its columns: properties that
// maintenance could never work with, and objects that would see compressed
// values.
struct TableTraits {
  bool without_rowid = false;
  bool strict = false;
  std::string create_sql;  // as SQLite stores it
  // Triggers on the table itself that fire on UPDATE or DELETE. Insert
  // triggers are harmless: inserts always carry plain values.
  std::vector<std::string> triggers;
  std::vector<std::string> generated_columns;  // hidden from table_info
};
Result<TableTraits> get_table_traits(sqlite3* db, std::string_view table);

// The declared collation of `column` ("BINARY" when none was declared);
// empty when the host SQLite cannot tell (built without column metadata).
Result<std::string> column_collation(sqlite3* db, std::string_view table, std::string_view column);

// Columns of `table` declared as references to _zstd_dicts.
Result<std::vector<std::string>> get_dict_id_columns(sqlite3* db, std::string_view table);

// Refuses compressed columns that are part of an index, as a column, inside
// an index expression or in a partial index's WHERE clause.
Status check_index_usage(sqlite3* db, std::string_view table,
                         const std::vector<ColumnInfo>& columns);

// Warns about journal mode, auto-vacuum and busy timeout; fails only when a
// setting cannot be read.
Status check_pragmas(sqlite3* db);

// Logs "[run] {sql}" at debug level, then executes the single statement.
Status run_statement(sqlite3* db, std::string_view sql);

// While one lives, every statement of run_statement on its thread (and
// every one passed to `note`) is kept, in order: what a dry run of a schema
// change shows. A call runs on one thread from start to end.
class RecordedStatements {
 public:
  RecordedStatements();
  ~RecordedStatements();
  RecordedStatements(const RecordedStatements&) = delete;
  RecordedStatements& operator=(const RecordedStatements&) = delete;

  const std::vector<std::string>& statements() const { return statements_; }
  // Statements run without run_statement (bound values written out).
  static void note(std::string sql);

 private:
  RecordedStatements* outer_;
  std::vector<std::string> statements_;
};

}  // namespace rowpack

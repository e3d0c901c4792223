#include "schema/introspection.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "log/logger.h"
#include "rules/names.h"
#include "rules/schema_text.h"
#include "rules/sql_text.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

// The comparison is case-sensitive and covers tables only: a view of the same name counts as 0,
// which is how a table replaced by its view stops being found.
constexpr std::string_view kTableExistsQuery =
    "select count(`type`) from sqlite_master where name = ? and type = 'table'";

// A dictionary-id column is recognised by its foreign key to _zstd_dicts, which enabling declares
// when it adds the column, not by its name. Both selected names are SQL keywords and need the
// quotes.
constexpr std::string_view kDictIdColumnsQuery =
    "select \"from\" from pragma_foreign_key_list(?) where \"table\" = '_zstd_dicts'";

constexpr std::string_view kIndexedColumnsQuery =
    "\n"
    "            select distinct ii.name as column_name, il.name as index_name\n"
    "            from sqlite_master as m,\n"
    "            pragma_index_list(m.name) as il,\n"
    "            pragma_index_info(il.name) as ii\n"
    "            where m.type='table' AND m.name=?";

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Binds `table` to the statement's only parameter and steps to the first
// row; with the prepare, this is what starting the query means for the error
// context. True when there is a row.
Result<bool> start_with_table(Statement& stmt, std::string_view table) {
  ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, table));
  return stmt.step();
}

// The first column of every row of `sql`, run with `table` bound.
Result<std::vector<std::string>> names_for_table(sqlite3* db, std::string_view sql,
                                                 std::string_view table) {
  ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, sql));
  ROWPACK_ASSIGN_OR_RETURN(bool row, start_with_table(stmt, table));
  std::vector<std::string> found;
  while (row) {
    ROWPACK_ASSIGN_OR_RETURN(std::string_view name, stmt.column_text(0));
    // Copied before the next step, because SQLite's text for a row does not outlive it.
    found.emplace_back(name);
    ROWPACK_ASSIGN_OR_RETURN(row, stmt.step());
  }
  return found;
}

}  // namespace

// Whether the main database's file holds anything yet; an in-memory
// database, whose size SQLite does not tell, counts as new.
bool main_database_exists(sqlite3* db) {
  sqlite3_file* file = nullptr;
  // An unopened file has null pMethods, so this must be tested before xFileSize is called through
  // it.
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return false;
  }
  sqlite3_int64 size = 0;
  // A file that exists but holds zero bytes still counts as new; SQLite leaves one so until the
  // first write.
  return file->pMethods->xFileSize(file, &size) == SQLITE_OK && size > 0;
}

// A failed query gives the same false as a missing table, so a caller cannot tell the two apart
// from this result.
bool table_exists(sqlite3* db, std::string_view table) {
  auto count = [&]() -> Result<uint32_t> {
    ROWPACK_ASSIGN_OR_RETURN(Statement stmt, Statement::prepare(db, kTableExistsQuery));
    ROWPACK_ASSIGN_OR_RETURN(bool row, start_with_table(stmt, table));
    if (!row) return Error("Query returned no rows");
    return stmt.column_uint32(0);
  }();
  return count.ok() && *count != 0;
}

// Finds where the backing table went by reading the table name out of the view's own SQL. If the
// view docs selects from archive, archive is a table and it is not the expected backing name, the
// result is archive. Query errors also end in nullopt, so an empty result does not prove that
// nothing was renamed.
std::optional<std::string> renamed_backing_table(sqlite3* db, std::string_view table) {
  auto view_sql = [&]() -> Result<std::optional<std::string>> {
    ROWPACK_ASSIGN_OR_RETURN(
        Statement stmt,
        Statement::prepare(db, "select sql from sqlite_master where type = 'view' and name = ?"));
    ROWPACK_RETURN_IF_ERROR(stmt.bind_text(1, table));
    ROWPACK_ASSIGN_OR_RETURN(const bool row, stmt.step());
    if (!row || stmt.column_type(0) != SQLITE_TEXT) return std::optional<std::string>();
    ROWPACK_ASSIGN_OR_RETURN(const std::string_view sql, stmt.column_text(0));
    return std::optional<std::string>(sql);
  }();
  if (!view_sql.ok() || !*view_sql) return std::nullopt;
  std::optional<std::string> source = view_source_table(**view_sql);
  // A view that still reads the expected name has had no rename, and a source that is not an
  // existing table cannot be offered for renaming back.
  if (!source || *source == backing_table_name(table) || !table_exists(db, *source)) {
    return std::nullopt;
  }
  return source;
}

// The first two names are shown plain for reading; the two inside the alter table statement are
// quoted so that it works for names with spaces or keywords.
std::string renamed_backing_message(std::string_view table, std::string_view renamed) {
  return fmt::format(
      "the backing table of {0} was renamed to {1}, where rowpack cannot find it: rename it "
      "back with alter table {2} rename to {3}",
      table, renamed, quote_identifier(renamed), quote_identifier(backing_table_name(table)));
}

// Columns come back in declaration order, without generated ones, which table_info leaves out. A
// table that does not exist gives an empty list rather than an error, so the caller has to check
// for that. The flag to_compress covers both the column being enabled now and those compressed
// earlier.
Result<std::vector<ColumnInfo>> get_column_infos(sqlite3* db, std::string_view table,
                                                 std::string_view column_to_enable,
                                                 const std::vector<std::string>& already_compressed,
                                                 const std::vector<std::string>& dict_id_columns) {
  constexpr const char* kContext = "Could not query table_info";
  ROWPACK_ASSIGN_OR_RETURN_CTX(
      Statement stmt,
      Statement::prepare(db, fmt::format("pragma table_info({})", quote_identifier(table))),
      kContext);
  ROWPACK_ASSIGN_OR_RETURN_CTX(bool row, stmt.step(), kContext);
  std::vector<ColumnInfo> columns;
  while (row) {
    ColumnInfo info;
    ROWPACK_ASSIGN_OR_RETURN(int name_col, stmt.column_index("name"));
    ROWPACK_ASSIGN_OR_RETURN(std::string_view name, stmt.column_text(name_col));
    info.name = std::string(name);
    info.to_compress = info.name == column_to_enable || contains(already_compressed, info.name);
    info.is_dict_id = contains(dict_id_columns, info.name);
    ROWPACK_ASSIGN_OR_RETURN(int pk_col, stmt.column_index("pk"));
    ROWPACK_ASSIGN_OR_RETURN(int64_t pk, stmt.column_int64(pk_col));
    // SQLite gives the column's position in the key, counted from 1, and 0 outside it: for primary
    // key (a, b) the values are 1 and 2, and both columns are marked.
    info.is_primary_key = pk != 0;
    ROWPACK_ASSIGN_OR_RETURN(int notnull_col, stmt.column_index("notnull"));
    ROWPACK_ASSIGN_OR_RETURN(int64_t notnull, stmt.column_int64(notnull_col));
    info.not_null = notnull != 0;
    ROWPACK_ASSIGN_OR_RETURN(int default_col, stmt.column_index("dflt_value"));
    ROWPACK_ASSIGN_OR_RETURN(std::optional<std::string_view> default_value,
                             stmt.column_optional_text(default_col));
    // This is the SQL text of the default, so a string default keeps its quotes, as in 'x'. It
    // stays unset when the column declares none.
    if (default_value) info.default_value = std::string(*default_value);
    ROWPACK_ASSIGN_OR_RETURN(int type_col, stmt.column_index("type"));
    ROWPACK_ASSIGN_OR_RETURN(std::string_view coltype, stmt.column_text(type_col));
    info.coltype = std::string(coltype);
    columns.push_back(std::move(info));
    ROWPACK_ASSIGN_OR_RETURN(row, stmt.step());
  }
  return columns;
}

// Gathers the facts that check_table_traits judges, and refuses nothing itself. A table missing
// from the main database is an error here, unlike in get_column_infos.
Result<TableTraits> get_table_traits(sqlite3* db, std::string_view table) {
  TableTraits traits;
  {
    ROWPACK_ASSIGN_OR_RETURN(
        Statement stmt,
        Statement::prepare(db,
                           "select wr, strict from pragma_table_list where schema = 'main' "
                           "and name = ?"));
    ROWPACK_ASSIGN_OR_RETURN(bool row, start_with_table(stmt, table));
    if (!row) return Error("Query returned no rows");
    ROWPACK_ASSIGN_OR_RETURN(int64_t wr, stmt.column_int64(0));
    ROWPACK_ASSIGN_OR_RETURN(int64_t strict, stmt.column_int64(1));
    traits.without_rowid = wr != 0;
    traits.strict = strict != 0;
  }
  {
    ROWPACK_ASSIGN_OR_RETURN(Statement stmt,
                             Statement::prepare(db,
                                                "select sql from sqlite_master where type = "
                                                "'table' and name = ?"));
    ROWPACK_ASSIGN_OR_RETURN(bool row, start_with_table(stmt, table));
    if (!row) return Error("Query returned no rows");
    ROWPACK_ASSIGN_OR_RETURN(std::string_view sql, stmt.column_text(0));
    traits.create_sql = std::string(sql);
  }
  {
    // A trigger keeps the table's name as its own text spells it (on Docs
    // for docs), and SQLite matches it without regard to ASCII case.
    ROWPACK_ASSIGN_OR_RETURN(
        Statement stmt,
        Statement::prepare(db,
                           "select name, sql from sqlite_master where type = 'trigger' and "
                           "tbl_name = ? collate nocase order by name"));
    ROWPACK_ASSIGN_OR_RETURN(bool row, start_with_table(stmt, table));
    while (row) {
      ROWPACK_ASSIGN_OR_RETURN(std::string_view name, stmt.column_text(0));
      ROWPACK_ASSIGN_OR_RETURN(std::string_view sql, stmt.column_text(1));
      // Only insert triggers are passed over; whatever else trigger_event answers puts the name on
      // the list that stops compression.
      if (trigger_event(sql) != "insert") traits.triggers.emplace_back(name);
      ROWPACK_ASSIGN_OR_RETURN(row, stmt.step());
    }
  }
  // In table_xinfo, hidden is 2 for a virtual generated column and 3 for a stored one. The value
  // 1, a hidden column of a virtual table, is not wanted here.
  ROWPACK_ASSIGN_OR_RETURN(
      traits.generated_columns,
      names_for_table(db, "select name from pragma_table_xinfo(?, 'main') where hidden in (2, 3)",
                      table));
  return traits;
}

// Returns the triggers on the view that rowpack did not make, with their full SQL, in the order
// sqlite_master holds them.
Result<std::vector<ViewTrigger>> user_triggers_on_view(sqlite3* db, std::string_view table,
                                                       std::string_view backing) {
  ROWPACK_ASSIGN_OR_RETURN(
      Statement stmt,
      Statement::prepare(db,
                         "select name, sql from sqlite_master where type = 'trigger' and "
                         "tbl_name = ?1 collate nocase and sql is not null order by rowid"));
  ROWPACK_ASSIGN_OR_RETURN(bool row, start_with_table(stmt, table));
  const std::string own_update_prefix = std::string(table) + "_update_";
  const std::string backing_quoted = quote_identifier(backing);
  std::vector<ViewTrigger> found;
  while (row) {
    ROWPACK_ASSIGN_OR_RETURN(std::string_view name, stmt.column_text(0));
    ROWPACK_ASSIGN_OR_RETURN(std::string_view sql, stmt.column_text(1));
    // The three fixed names are enough by themselves. A name such as docs_update_body_trigger is
    // also taken as rowpack's own only if its SQL contains the quoted backing table, so a user's
    // trigger that merely has such a name is kept. The size test keeps size() - 8, the length of
    // _trigger, from wrapping around.
    const bool own = name == insert_trigger_name(table) || name == delete_trigger_name(table) ||
                     name == update_trigger_name(table) ||
                     (name.substr(0, own_update_prefix.size()) == own_update_prefix &&
                      name.size() > 8 && name.substr(name.size() - 8) == "_trigger" &&
                      sql.find(backing_quoted) != std::string_view::npos);
    if (!own) found.push_back(ViewTrigger{std::string(name), std::string(sql)});
    ROWPACK_ASSIGN_OR_RETURN(row, stmt.step());
  }
  return found;
}

// Lists each child table once, though a foreign key over two columns gives two rows. The parent is
// matched without case because the child keeps it as its own declaration spells it. A table that
// references itself is in its own list.
Result<std::vector<std::string>> tables_referencing(sqlite3* db, std::string_view name) {
  return names_for_table(db,
                         "select distinct m.name from sqlite_master as m, "
                         "pragma_foreign_key_list(m.name) as f where m.type = 'table' and "
                         "f.\"table\" = ? collate nocase order by m.name",
                         name);
}

// An empty string means the host cannot tell, which is different from BINARY, the answer for a
// column with no collation of its own. An unknown table or column is an error.
Result<std::string> column_collation(sqlite3* db, std::string_view table, std::string_view column) {
  // Only hosts built with column metadata fill in this entry.
  if (sqlite3_api->table_column_metadata == nullptr) return std::string();
  // The C call needs terminated strings, which a string_view does not promise.
  const std::string table_name(table);
  const std::string column_name(column);
  const char* collation = nullptr;
  const int rc = sqlite3_table_column_metadata(db, "main", table_name.c_str(), column_name.c_str(),
                                               nullptr, &collation, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db, rc);
  return std::string(collation != nullptr ? collation : "BINARY");
}

// Gives the names that get_column_infos needs to set is_dict_id. It repeats the loop of
// names_for_table so that a failure to start the query carries its own context.
Result<std::vector<std::string>> get_dict_id_columns(sqlite3* db, std::string_view table) {
  constexpr const char* kContext = "Could not get dicts ids info";
  ROWPACK_DEBUG(log::kTransparent, "dict_id_columns query {:?}", kDictIdColumnsQuery);
  ROWPACK_ASSIGN_OR_RETURN_CTX(Statement stmt, Statement::prepare(db, kDictIdColumnsQuery),
                               kContext);
  ROWPACK_ASSIGN_OR_RETURN_CTX(bool row, start_with_table(stmt, table), kContext);
  std::vector<std::string> names;
  while (row) {
    ROWPACK_ASSIGN_OR_RETURN(std::string_view from, stmt.column_text(0));
    names.emplace_back(from);
    ROWPACK_ASSIGN_OR_RETURN(row, stmt.step());
  }
  return names;
}

// Looks at every column marked to_compress, including those compressed earlier, and reports all
// offenders in one error. Names from index_info catch plain index columns; the index texts catch
// the rest.
Status check_index_usage(sqlite3* db, std::string_view table,
                         const std::vector<ColumnInfo>& columns) {
  constexpr const char* kContext = "could not get indices info";
  ROWPACK_ASSIGN_OR_RETURN_CTX(Statement stmt, Statement::prepare(db, kIndexedColumnsQuery),
                               kContext);
  ROWPACK_ASSIGN_OR_RETURN_CTX(bool row, start_with_table(stmt, table), kContext);
  std::map<std::string, std::string, std::less<>> index_of;
  while (row) {
    ROWPACK_ASSIGN_OR_RETURN(int column_col, stmt.column_index("column_name"));
    // An index expression has no column name; its text is checked below.
    ROWPACK_ASSIGN_OR_RETURN(std::optional<std::string_view> column,
                             stmt.column_optional_text(column_col));
    ROWPACK_ASSIGN_OR_RETURN(int index_col, stmt.column_index("index_name"));
    ROWPACK_ASSIGN_OR_RETURN(std::string_view index, stmt.column_text(index_col));
    // A column in several indexes: the row read last names it.
    if (column) index_of.insert_or_assign(std::string(*column), std::string(index));
    ROWPACK_ASSIGN_OR_RETURN(row, stmt.step());
  }
  // Expressions and partial-index conditions are only in the index's text
  // (SQLite's own indexes for UNIQUE and PRIMARY KEY have none).
  std::vector<std::pair<std::string, std::string>> index_texts;
  {
    ROWPACK_ASSIGN_OR_RETURN_CTX(
        Statement texts,
        Statement::prepare(db,
                           "select name, sql from sqlite_master where type = 'index' "
                           "and tbl_name = ? collate nocase and sql is not null order by name"),
        kContext);
    ROWPACK_ASSIGN_OR_RETURN_CTX(bool text_row, start_with_table(texts, table), kContext);
    while (text_row) {
      ROWPACK_ASSIGN_OR_RETURN(std::string_view name, texts.column_text(0));
      ROWPACK_ASSIGN_OR_RETURN(std::string_view sql, texts.column_text(1));
      index_texts.emplace_back(name, sql);
      ROWPACK_ASSIGN_OR_RETURN(text_row, texts.step());
    }
  }
  std::vector<std::string> used;
  for (const ColumnInfo& c : columns) {
    if (!c.to_compress) continue;
    auto it = index_of.find(c.name);
    if (it != index_of.end()) {
      used.push_back(fmt::format("{} ({})", c.name, it->second));
      continue;
    }
    // For an index on lower(body), index_info gives no column name and the lookup above misses it,
    // but the text mentions body. The same goes for body in a partial index's where clause. One
    // such index is enough to refuse the column.
    for (const auto& [name, sql] : index_texts) {
      if (mentions_identifier(sql, c.name)) {
        used.push_back(fmt::format("{} ({}: {})", c.name, name, sql));
        break;
      }
    }
  }
  if (used.empty()) return ok_status();
  return Error(fmt::format(
      "Can't compress column(s): {} - used as part of index (this could probably be supported, "
      "but currently isn't)",
      join(used, ", ")));
}

Status check_pragmas(sqlite3* db) {
  ROWPACK_ASSIGN_OR_RETURN_CTX(std::string journal_mode, query_text(db, "pragma journal_mode;"),
                               "querying journal mode");
  if (journal_mode != "wal") {
    ROWPACK_WARN(log::kTransparent, "Warning: It is recommended to set `pragma journal_mode=WAL;`");
  }
  ROWPACK_ASSIGN_OR_RETURN_CTX(int32_t auto_vacuum, query_int32(db, "pragma auto_vacuum;"),
                               "querying vacuum mode");
  // The value 1 is full; both 0 (none) and 2 (incremental) bring the warning.
  if (auto_vacuum != 1) {
    ROWPACK_WARN(log::kTransparent, "Warning: It is recommended to set `pragma auto_vacuum=full;`");
  }
  ROWPACK_ASSIGN_OR_RETURN_CTX(int32_t busy_timeout, query_int32(db, "pragma busy_timeout;"),
                               "querying busy timeout");
  if (busy_timeout == 0) {
    ROWPACK_WARN(log::kTransparent,
                 "Warning: It is recommended to set `pragma busy_timeout=2000;` or higher");
  }
  return ok_status();
}

namespace {
// The innermost live recorder of this thread, or null when nothing is being recorded.
thread_local RecordedStatements* t_recording = nullptr;
}  // namespace

// Recorders nest like a stack: each remembers the one before it and puts it back when destroyed.
// They must therefore be destroyed in reverse order, on the thread that made them.
RecordedStatements::RecordedStatements() : outer_(t_recording) { t_recording = this; }
RecordedStatements::~RecordedStatements() { t_recording = outer_; }

// Only the innermost recorder receives the text; an outer one does not see statements run while an
// inner one lives. With no recorder the text is dropped.
void RecordedStatements::note(std::string sql) {
  if (t_recording != nullptr) t_recording->statements_.push_back(std::move(sql));
}

// The statement is noted before it runs, so one that fails is in the record too.
Status run_statement(sqlite3* db, std::string_view sql) {
  ROWPACK_DEBUG(log::kTransparent, "[run] {}", sql);
  RecordedStatements::note(std::string(sql));
  return execute(db, sql);
}

}  // namespace rowpack

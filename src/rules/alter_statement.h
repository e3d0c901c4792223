// The schema statements that zstd_alter_transparent applies to a compressed
// table, read without a database: which form a statement has, what it
// names, and the texts it becomes when it runs on the backing table. A
// statement is taken as written for the plain table, so the same text a
// migration tool sends to a plain table is what it sends here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace rowpack {

enum class AlterKind {
  AddColumn,     // ALTER TABLE t ADD [COLUMN] def
  RenameColumn,  // ALTER TABLE t RENAME [COLUMN] a TO b
  DropColumn,    // ALTER TABLE t DROP [COLUMN] c
  RenameTable,   // ALTER TABLE t RENAME TO u
  CreateIndex,   // CREATE [UNIQUE] INDEX [IF NOT EXISTS] i ON t(...) [WHERE ...]
  DropIndex,     // DROP INDEX [IF EXISTS] i
  DropTable,     // DROP TABLE [IF EXISTS] t
  Rebuild,       // CREATE TABLE t(...): the table's whole new definition
};

// A span of the statement's text.
struct TextSpan {
  size_t begin = 0;
  size_t end = 0;
};

struct AlterStatement {
  AlterKind kind = AlterKind::AddColumn;
  std::string sql;    // the statement, without a final ';'
  std::string table;  // the table it names, unquoted (empty for DROP INDEX)
  TextSpan table_at;  // where that name (with a "main." before it) is written
  // RenameColumn: the old and new names; DropColumn and AddColumn: the
  // column; RenameTable: new_name only.
  std::string column;
  std::string new_name;
  std::string index;  // CreateIndex, DropIndex
  // Rebuild and AddColumn: the names after REFERENCES that name the table
  // itself.
  std::vector<TextSpan> self_references;
};

// What zstd_alter_transparent accepts, for the message of every refusal.
extern const std::string_view kAcceptedAlterForms;

// Reads one statement (a final ';' allowed). Anything else, a second
// statement, a TEMP table, CREATE TABLE … AS SELECT or a name of another
// database than main is refused with kAcceptedAlterForms.
Result<AlterStatement> parse_alter_statement(std::string_view sql);

// The statement with the table's name written as `quoted_name`, and its
// references to the table itself as `quoted_referenced`.
std::string with_table_name(const AlterStatement& statement, std::string_view quoted_name,
                            std::string_view quoted_referenced);

// A trigger's text with the references to column `from` of the row it
// fires on (new.from, old.from, table.from, UPDATE OF from) named `to`.
std::string rename_trigger_column(std::string_view create_trigger_sql, std::string_view table,
                                  std::string_view from, std::string_view to);

// An expression (a dictionary chooser) with every column reference `from`
// named `to`; names after a '.' and string literals stay as they are.
std::string rename_expression_column(std::string_view expression, std::string_view from,
                                     std::string_view to);

// A trigger's text with every name of table `from` (its ON clause, and the
// statements and qualified names of its body) written as `to`.
std::string rename_trigger_table(std::string_view create_trigger_sql, std::string_view from,
                                 std::string_view to);

}  // namespace rowpack

// Reading the user's own schema texts (CREATE TABLE and CREATE INDEX as
// SQLite stores them) where no pragma tells what enabling must know: which
// CHECK constraints and which index expressions name a column. A small
// tokenizer is enough: it only has to tell identifiers from string
// literals, quoted names and comments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rowpack {

// True when `name` occurs in `sql` as an identifier (bare or quoted with "",
// ``, or []), compared without regard to ASCII case as SQLite does; words
// inside string literals and comments do not count.
bool mentions_identifier(std::string_view sql, std::string_view name);

// The expressions (without their parentheses) of every CHECK constraint in a
// CREATE TABLE text, column constraints and table constraints alike.
std::vector<std::string> check_constraints(std::string_view create_table_sql);

// The event of a CREATE TRIGGER text, lower case: "insert", "update" or
// "delete"; empty when the text names none.
std::string trigger_event(std::string_view create_trigger_sql);

// The table a CREATE VIEW text reads from: the name after its last FROM
// outside parentheses, unquoted and without its schema; nothing when there
// is none.
std::optional<std::string> view_source_table(std::string_view create_view_sql);

// What an INSERT, REPLACE, UPDATE or DELETE statement writes to: the table
// (or view), unquoted and without its schema, and whether it is an UPDATE OR
// REPLACE; a leading WITH clause is passed over. Nothing for any other
// statement, or text it cannot read.
struct DmlTarget {
  std::string table;
  bool update_or_replace = false;
};
std::optional<DmlTarget> dml_target(std::string_view sql);

}  // namespace rowpack

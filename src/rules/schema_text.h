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

// A CREATE TRIGGER text whose INSERT (and REPLACE) statements into `from`
// are made to insert into `to` (quoted), with `columns` (a parenthesized
// column list, or empty for none) after the name wherever the statement
// names no columns of its own. An upsert is left as it is. Nothing when no
// statement inserts into `from`.
std::optional<std::string> retarget_trigger_inserts(std::string_view create_trigger_sql,
                                                    std::string_view from, std::string_view to,
                                                    std::string_view columns);

// What an INSERT, REPLACE, UPDATE or DELETE statement writes to: the table
// (or view), unquoted and without its schema, whether it is an UPDATE OR
// REPLACE, and whether it is an INSERT OR FAIL or UPDATE OR FAIL (which
// keeps the rows it wrote before an error); a leading WITH clause is passed
// over. Nothing for any other statement, or text it cannot read.
struct DmlTarget {
  std::string table;
  bool update_or_replace = false;
  bool or_fail = false;
};
std::optional<DmlTarget> dml_target(std::string_view sql);

}  // namespace rowpack

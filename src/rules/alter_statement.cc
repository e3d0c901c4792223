/*
 * Schema statements are read from their text alone and written out again with other names, without
 * building a syntax tree. The text is cut into tokens once, a Cursor walks them, and the first
 * keyword picks the parser that fills an AlterStatement. What is to be replaced later is kept as
 * offsets into the statement's text, so that text may only be shortened at its end after parsing.
 * The rewriting functions collect such spans as edits and apply them together, which leaves
 * everything between them, spacing included, exactly as written.
 */
#include "rules/alter_statement.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/text.h"
#include "rules/sql_tokens.h"

namespace rowpack {

using sql_tokens::is_keyword;
using sql_tokens::is_name;
using sql_tokens::is_punct;
using sql_tokens::Token;
using sql_tokens::Tokenizer;
using sql_tokens::TokenKind;

// A const at namespace scope would be local to this file; the extern declaration in the header,
// included above, is what makes it visible elsewhere. A newly handled form has to be added to this
// text too, since each refusal quotes it.
const std::string_view kAcceptedAlterForms =
    "zstd_alter_transparent takes one statement written for the table itself: ALTER TABLE t ADD "
    "[COLUMN] …, ALTER TABLE t RENAME [COLUMN] a TO b, ALTER TABLE t DROP [COLUMN] c, ALTER "
    "TABLE t RENAME TO u, CREATE [UNIQUE] INDEX … ON t(…), DROP INDEX …, DROP TABLE t, or "
    "CREATE TABLE t(…) with the table's whole new definition";

namespace {

std::vector<Token> all_tokens(std::string_view sql) {
  std::vector<Token> tokens;
  Tokenizer tokenizer(sql);
  while (auto token = tokenizer.next()) tokens.push_back(std::move(*token));
  return tokens;
}

// Walks the token list; past its end every token reads as nothing.
class Cursor {
 public:
  // Keeps a pointer, not a copy: the vector must outlive the cursor and stay unchanged while it is
  // used. Copying a cursor copies just the position, which is how a caller saves a place to go
  // back to.
  explicit Cursor(const std::vector<Token>& tokens) : tokens_(&tokens) {}

  std::optional<Token> peek(size_t ahead = 0) const {
    if (at_ + ahead >= tokens_->size()) return std::nullopt;
    return (*tokens_)[at_ + ahead];
  }
  std::optional<Token> take() {
    std::optional<Token> token = peek();
    if (token) ++at_;
    return token;
  }
  // Moves only on a match, so alternatives can be tried one after another, and an optional word is
  // skipped by ignoring the result.
  bool take_keyword(std::string_view word) {
    if (!is_keyword(peek(), word)) return false;
    ++at_;
    return true;
  }
  bool done() const { return at_ >= tokens_->size(); }

 private:
  const std::vector<Token>* tokens_;
  size_t at_ = 0;
};

Error refused(std::string_view why) {
  return Error(std::string(kAcceptedAlterForms)).context(std::string(why));
}

// [main.]name: the name and where it is written, schema included.
struct QualifiedName {
  std::string name;
  TextSpan at;
};
// The span's end is exclusive: in "DROP TABLE main.t" the name is t and its span 11 to 17, so
// replacing the span replaces "main." as well. A failure leaves the cursor past the tokens already
// taken; a caller that wants to continue must restore it.
Result<QualifiedName> take_qualified_name(Cursor& cursor, std::string_view what) {
  std::optional<Token> first = cursor.take();
  if (!is_name(first)) return refused(fmt::format("expected {} here", what));
  if (!is_punct(cursor.peek(), '.')) return QualifiedName{first->text, {first->begin, first->end}};
  cursor.take();
  std::optional<Token> second = cursor.take();
  if (!is_name(second)) return refused(fmt::format("expected {} here", what));
  if (!equal_ignoring_ascii_case(first->text, "main")) {
    return refused(
        fmt::format("{} is in the database {}; only main is handled", second->text, first->text));
  }
  return QualifiedName{second->text, {first->begin, second->end}};
}

// REFERENCES t(...) of a column or table constraint names the table itself,
// which is the backing table once the statement runs there.
void find_self_references(Cursor& cursor, AlterStatement& statement) {
  // Consumes the rest of the statement, so it has to be a parser's last step, and statement.table
  // must be set before it is called.
  for (std::optional<Token> token = cursor.take(); token; token = cursor.take()) {
    if (!is_keyword(token, "references")) continue;
    // The failed read may have taken tokens, one of which could be another REFERENCES. Going back
    // lets the loop look at them again. A name in another database also fails here and so is not
    // counted as a reference to this table.
    Cursor before_name = cursor;
    auto referenced = take_qualified_name(cursor, "a table name");
    if (!referenced.ok()) {
      cursor = before_name;
      continue;
    }
    if (equal_ignoring_ascii_case(referenced->name, statement.table)) {
      statement.self_references.push_back(referenced->at);
    }
  }
}

Result<AlterStatement> parse_alter_table(Cursor& cursor, AlterStatement statement) {
  ROWPACK_ASSIGN_OR_RETURN(QualifiedName table, take_qualified_name(cursor, "a table name"));
  statement.table = std::move(table.name);
  statement.table_at = table.at;
  if (cursor.take_keyword("add")) {
    cursor.take_keyword("column");
    std::optional<Token> column = cursor.take();
    if (!is_name(column)) return refused("expected the new column's definition after ADD");
    statement.kind = AlterKind::AddColumn;
    statement.column = column->text;
    // The rest of the definition is searched for REFERENCES, not checked, which is why no done()
    // test follows as it does for DROP and RENAME.
    find_self_references(cursor, statement);
    return statement;
  }
  if (cursor.take_keyword("drop")) {
    cursor.take_keyword("column");
    std::optional<Token> column = cursor.take();
    if (!is_name(column)) return refused("expected a column name after DROP");
    statement.kind = AlterKind::DropColumn;
    statement.column = column->text;
    if (!cursor.done()) return refused("unexpected text after the dropped column");
    return statement;
  }
  if (cursor.take_keyword("rename")) {
    // TO directly after RENAME means the table itself is renamed, so this is tried before a column
    // name is read.
    if (cursor.take_keyword("to")) {
      std::optional<Token> name = cursor.take();
      if (!is_name(name)) return refused("expected the new table name after RENAME TO");
      if (!cursor.done()) return refused("unexpected text after the new table name");
      statement.kind = AlterKind::RenameTable;
      statement.new_name = name->text;
      return statement;
    }
    // RENAME COLUMN a TO b, where COLUMN may be left out (and a column may
    // itself be named "column").
    if (is_keyword(cursor.peek(), "column") && !is_keyword(cursor.peek(1), "to")) cursor.take();
    // All three parts are taken before any is checked: past the end a take gives nothing, so a
    // statement that is too short reaches the one refusal below. In "RENAME column TO b" the word
    // column was not skipped and is the old name; in "RENAME COLUMN a TO b" it was, and a is.
    std::optional<Token> from = cursor.take();
    const bool to = cursor.take_keyword("to");
    std::optional<Token> renamed = cursor.take();
    if (!is_name(from) || !to || !is_name(renamed) || !cursor.done()) {
      return refused("expected RENAME [COLUMN] a TO b or RENAME TO u");
    }
    statement.kind = AlterKind::RenameColumn;
    statement.column = from->text;
    statement.new_name = renamed->text;
    return statement;
  }
  return refused("this ALTER TABLE form is not handled");
}

Result<AlterStatement> parse_create(Cursor& cursor, AlterStatement statement) {
  if (is_keyword(cursor.peek(), "temp") || is_keyword(cursor.peek(), "temporary")) {
    return refused("a TEMP table is not the compressed table");
  }
  // Remembered only to refuse CREATE UNIQUE TABLE further down. For an index the word needs no
  // field, as it stays in the statement's text.
  const bool unique = cursor.take_keyword("unique");
  if (cursor.take_keyword("index")) {
    if (cursor.take_keyword("if")) {
      if (!cursor.take_keyword("not") || !cursor.take_keyword("exists")) {
        return refused("expected IF NOT EXISTS");
      }
    }
    ROWPACK_ASSIGN_OR_RETURN(QualifiedName index, take_qualified_name(cursor, "an index name"));
    if (!cursor.take_keyword("on")) return refused("expected ON after the index name");
    ROWPACK_ASSIGN_OR_RETURN(QualifiedName table, take_qualified_name(cursor, "a table name"));
    // Looked at but not taken: the columns and a WHERE clause are passed on in the text without
    // being read.
    if (!is_punct(cursor.peek(), '(')) return refused("expected the indexed columns");
    statement.kind = AlterKind::CreateIndex;
    statement.index = std::move(index.name);
    statement.table = std::move(table.name);
    statement.table_at = table.at;
    return statement;
  }
  if (unique || !cursor.take_keyword("table")) {
    return refused("only CREATE INDEX and CREATE TABLE are handled");
  }
  if (is_keyword(cursor.peek(), "if")) {
    return refused("CREATE TABLE IF NOT EXISTS of an existing table would change nothing");
  }
  ROWPACK_ASSIGN_OR_RETURN(QualifiedName table, take_qualified_name(cursor, "a table name"));
  if (!is_punct(cursor.peek(), '(')) {
    return refused("a rebuild gives the table's columns; CREATE TABLE … AS SELECT is not one");
  }
  statement.kind = AlterKind::Rebuild;
  statement.table = std::move(table.name);
  statement.table_at = table.at;
  // Comes after the table's name is stored, because the references are compared with it.
  find_self_references(cursor, statement);
  return statement;
}

Result<AlterStatement> parse_drop(Cursor& cursor, AlterStatement statement) {
  const bool index = cursor.take_keyword("index");
  if (!index && !cursor.take_keyword("table")) {
    return refused("only DROP INDEX and DROP TABLE are handled");
  }
  if (cursor.take_keyword("if")) {
    if (!cursor.take_keyword("exists")) return refused("expected IF EXISTS");
  }
  ROWPACK_ASSIGN_OR_RETURN(QualifiedName name,
                           take_qualified_name(cursor, index ? "an index name" : "a table name"));
  if (!cursor.done()) return refused("unexpected text after the name");
  // DROP INDEX names no table, so table_at stays 0 to 0. with_table_name is not meant for that
  // form: it would insert the name at the start of the text.
  if (index) {
    statement.kind = AlterKind::DropIndex;
    statement.index = std::move(name.name);
  } else {
    statement.kind = AlterKind::DropTable;
    statement.table = std::move(name.name);
    statement.table_at = name.at;
  }
  return statement;
}

// The offsets are those of the unedited text, end exclusive, and the edits of one call must not
// overlap.
struct Edit {
  size_t begin;
  size_t end;
  std::string text;
};

std::string apply_edits(std::string_view text, std::vector<Edit> edits) {
  // Last edit first, so that a replacement of another length does not move the spans still to be
  // done. In "new.a + old.a" the two names are at 4 and 12; writing "bcd" at 4 first would move
  // the second to 14.
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
  std::string out(text);
  for (const Edit& e : edits) out.replace(e.begin, e.end - e.begin, e.text);
  return out;
}

}  // namespace

Result<AlterStatement> parse_alter_statement(std::string_view sql) {
  std::vector<Token> tokens = all_tokens(sql);
  AlterStatement statement;
  // One statement: a ';' may end it, nothing may follow.
  auto semicolon = std::find_if(tokens.begin(), tokens.end(), [](const Token& t) {
    return t.kind == TokenKind::Punct && t.text == ";";
  });
  if (semicolon != tokens.end()) {
    // Any token after the first ';' is refused, even a second ';'.
    if (semicolon + 1 != tokens.end()) return refused("one statement only");
    // Cut at the end only: leading space is kept, so the token offsets, taken from the whole
    // input, also hold in statement.sql.
    statement.sql = std::string(sql.substr(0, semicolon->begin));
    tokens.erase(semicolon);
  } else {
    statement.sql = std::string(sql);
  }
  while (!statement.sql.empty() && (statement.sql.back() == ' ' || statement.sql.back() == '\n' ||
                                    statement.sql.back() == '\t' || statement.sql.back() == '\r')) {
    statement.sql.pop_back();
  }
  // Made after the ';' was erased from the vector it points to, so that done() means the end of
  // the statement.
  Cursor cursor(tokens);
  if (cursor.take_keyword("alter")) {
    if (!cursor.take_keyword("table")) return refused("expected ALTER TABLE");
    return parse_alter_table(cursor, std::move(statement));
  }
  if (cursor.take_keyword("create")) return parse_create(cursor, std::move(statement));
  if (cursor.take_keyword("drop")) return parse_drop(cursor, std::move(statement));
  return refused(cursor.done() ? "the statement is empty" : "this statement is not handled");
}

// Each name is inserted as given, so the caller does the quoting. SQLite's grammar takes no schema
// name after REFERENCES, so the second name has to be a bare one.
std::string with_table_name(const AlterStatement& statement, std::string_view quoted_name,
                            std::string_view quoted_referenced) {
  std::vector<Edit> edits;
  edits.push_back(Edit{statement.table_at.begin, statement.table_at.end, std::string(quoted_name)});
  for (const TextSpan& at : statement.self_references) {
    edits.push_back(Edit{at.begin, at.end, std::string(quoted_referenced)});
  }
  return apply_edits(statement.sql, std::move(edits));
}

// A bare name in the body may be a column of some other table, so it is left alone. Renaming a in
// "update of a on t begin insert into log values (new.a, a)" changes the a after OF and the one in
// new.a, but not the last.
std::string rename_trigger_column(std::string_view create_trigger_sql, std::string_view table,
                                  std::string_view from, std::string_view to) {
  const std::vector<Token> tokens = all_tokens(create_trigger_sql);
  std::vector<Edit> edits;
  const std::string quoted = quote_identifier(to);
  // True from UPDATE OF up to ON, the one place where a bare name is known to be a column of the
  // trigger's table.
  bool in_update_of = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    const std::optional<Token> token = t;
    if (is_keyword(token, "begin")) in_update_of = false;
    if (i > 0 && is_keyword(token, "of") && is_keyword(tokens[i - 1], "update")) {
      in_update_of = true;
      continue;
    }
    if (in_update_of && is_keyword(token, "on")) in_update_of = false;
    if (!is_name(token) || !equal_ignoring_ascii_case(t.text, from)) continue;
    // Looks just at the two tokens before the name, so main.t.a matches through its t.
    const bool qualified = i >= 2 && is_punct(tokens[i - 1], '.') && is_name(tokens[i - 2]) &&
                           (equal_ignoring_ascii_case(tokens[i - 2].text, "new") ||
                            equal_ignoring_ascii_case(tokens[i - 2].text, "old") ||
                            equal_ignoring_ascii_case(tokens[i - 2].text, table));
    if (qualified || in_update_of) edits.push_back(Edit{t.begin, t.end, quoted});
  }
  return apply_edits(create_trigger_sql, std::move(edits));
}

// The reverse of the trigger rule: here a bare name is the column and a qualified one is left.
// Renaming a in "a(a) || x.a" changes only the a inside the parentheses.
std::string rename_expression_column(std::string_view expression, std::string_view from,
                                     std::string_view to) {
  const std::vector<Token> tokens = all_tokens(expression);
  std::vector<Edit> edits;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (!is_name(t) || !equal_ignoring_ascii_case(t.text, from)) continue;
    if (i > 0 && is_punct(tokens[i - 1], '.')) continue;
    // A function of that name is not the column.
    if (i + 1 < tokens.size() && is_punct(tokens[i + 1], '(')) continue;
    edits.push_back(Edit{t.begin, t.end, quote_identifier(to)});
  }
  return apply_edits(expression, std::move(edits));
}

std::string rename_trigger_table(std::string_view create_trigger_sql, std::string_view from,
                                 std::string_view to) {
  const std::vector<Token> tokens = all_tokens(create_trigger_sql);
  std::vector<Edit> edits;
  // The trigger's own name (after TRIGGER [IF NOT EXISTS] [schema.]) is not
  // the table's, even when it is spelled the same.
  size_t first = 0;
  // Without a TRIGGER keyword this runs to the end, the loop below finds nothing to do and the
  // text comes back unchanged.
  for (; first < tokens.size(); ++first) {
    if (is_keyword(tokens[first], "trigger")) break;
  }
  size_t name_at = first + 1;
  // Steps over IF NOT EXISTS, then over a schema and its dot. In "create trigger if not exists
  // main.t after …" name_at goes from 2 to 5 to 7, the trigger's own t, and renaming starts at
  // token 8.
  if (name_at < tokens.size() && is_keyword(tokens[name_at], "if")) name_at += 3;
  if (name_at + 1 < tokens.size() && is_punct(tokens[name_at + 1], '.')) name_at += 2;
  for (size_t i = name_at + 1; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (!is_name(t) || !equal_ignoring_ascii_case(t.text, from)) continue;
    // After a dot the name is a column, as in new.t, unless main stands before the dot. For main.t
    // only the t is replaced and the schema stays; in t.a the t has no dot before it and is
    // renamed.
    if (is_punct(tokens[i - 1], '.') && !(i >= 2 && is_keyword(tokens[i - 2], "main"))) continue;
    edits.push_back(Edit{t.begin, t.end, quote_identifier(to)});
  }
  return apply_edits(create_trigger_sql, std::move(edits));
}

}  // namespace rowpack

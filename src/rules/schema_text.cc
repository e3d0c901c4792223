/*
 * Answers questions about stored SQL by walking its tokens once from left to right, without
 * building a syntax tree. Each function starts its own Tokenizer, and a token it has taken cannot
 * be put back, so the order of the next() calls is part of the logic. Keywords match only bare
 * words, which keeps a quoted name such as "from" from being taken for one, and parenthesis depth
 * separates a statement's own clauses from nested ones. Most functions only report what they find;
 * retarget_trigger_inserts also uses the tokens' byte offsets to patch a copy of the text.
 */
#include "rules/schema_text.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "common/text.h"
#include "rules/sql_tokens.h"

namespace rowpack {

using sql_tokens::is_keyword;
using sql_tokens::is_name;
using sql_tokens::is_punct;
using sql_tokens::Token;
using sql_tokens::Tokenizer;
using sql_tokens::TokenKind;

// Token text is already unquoted, so docs, "docs" and [DOCS] all match the name docs.
bool mentions_identifier(std::string_view sql, std::string_view name) {
  Tokenizer tokens(sql);
  while (auto token = tokens.next()) {
    if ((token->kind == TokenKind::Identifier || token->kind == TokenKind::Word) &&
        equal_ignoring_ascii_case(token->text, name)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> check_constraints(std::string_view create_table_sql) {
  std::vector<std::string> found;
  Tokenizer tokens(create_table_sql);
  while (auto token = tokens.next()) {
    if (token->kind != TokenKind::Word || !equal_ignoring_ascii_case(token->text, "check"))
      continue;
    auto open = tokens.next();
    if (!open || open->kind != TokenKind::Punct || open->text != "(") continue;
    int depth = 1;
    // Tracks where the expression stops in the original text, so the result keeps its spacing and
    // comments: CHECK (a > (1)) gives a > (1). If the text ends before the parenthesis closes, the
    // expression runs to the last token read.
    size_t end = open->end;
    while (depth > 0) {
      auto inner = tokens.next();
      if (!inner) break;
      if (inner->kind == TokenKind::Punct && inner->text == "(") ++depth;
      if (inner->kind == TokenKind::Punct && inner->text == ")") --depth;
      end = depth == 0 ? inner->begin : inner->end;
    }
    found.emplace_back(create_table_sql.substr(open->end, end - open->end));
  }
  return found;
}

std::string trigger_event(std::string_view create_trigger_sql) {
  Tokenizer tokens(create_trigger_sql);
  while (auto token = tokens.next()) {
    if (token->kind != TokenKind::Word) continue;
    // The first bare event word in the text wins, and the event stands before the body's own
    // statements. A trigger name such as docs_insert_trigger is one word and does not match.
    for (const char* event : {"insert", "update", "delete"}) {
      if (equal_ignoring_ascii_case(token->text, event)) return event;
    }
  }
  return {};
}

std::optional<std::string> view_source_table(std::string_view create_view_sql) {
  Tokenizer tokens(create_view_sql);
  std::optional<std::string> source;
  int depth = 0;
  while (auto token = tokens.next()) {
    if (token->kind == TokenKind::Punct && token->text == "(") ++depth;
    if (token->kind == TokenKind::Punct && token->text == ")") --depth;
    if (depth != 0 || token->kind != TokenKind::Word ||
        !equal_ignoring_ascii_case(token->text, "from")) {
      continue;
    }
    std::optional<Token> name = tokens.next();
    if (!name || name->kind == TokenKind::Punct || name->kind == TokenKind::Literal) continue;
    std::optional<Token> after = tokens.next();
    // A dot means the name just read was the schema: FROM main.docs gives docs.
    if (after && after->kind == TokenKind::Punct && after->text == ".") {
      std::optional<Token> table = tokens.next();
      if (table && table->kind != TokenKind::Punct && table->kind != TokenKind::Literal) {
        name = table;
      }
    }
    source = name->text;
  }
  return source;
}

namespace {

// A replacement for the bytes from begin up to, but not including, end of the original text. Equal
// offsets make it a pure insertion.
struct Edit {
  size_t begin;
  size_t end;
  std::string text;
};

}  // namespace

std::optional<std::string> retarget_trigger_inserts(std::string_view create_trigger_sql,
                                                    std::string_view from, std::string_view to,
                                                    std::string_view columns) {
  Tokenizer tokens(create_trigger_sql);
  std::optional<Token> token;
  // The body begins at the first BEGIN outside parentheses (the WHEN
  // clause's expression may hold some).
  int depth = 0;
  while ((token = tokens.next())) {
    if (is_punct(token, '(')) ++depth;
    if (is_punct(token, ')')) --depth;
    if (depth == 0 && is_keyword(token, "begin")) break;
  }
  if (!token) return std::nullopt;

  // Edits are gathered first and applied at the end, because all offsets refer to the unchanged
  // input.
  std::vector<Edit> edits;
  // One statement of the body per turn, up to its ';'.
  for (token = tokens.next(); token && !is_keyword(token, "end"); token = tokens.next()) {
    depth = 0;
    // Skips the common table expressions to reach the statement's own verb; a SELECT inside their
    // parentheses is at a greater depth and does not stop the loop.
    if (is_keyword(token, "with")) {
      for (; token; token = tokens.next()) {
        if (is_punct(token, '(')) ++depth;
        if (is_punct(token, ')')) --depth;
        if (depth == 0 && (is_keyword(token, "insert") || is_keyword(token, "replace") ||
                           is_keyword(token, "select") || is_keyword(token, "update") ||
                           is_keyword(token, "delete"))) {
          break;
        }
      }
      depth = 0;
    }
    std::vector<Edit> statement_edits;
    if (is_keyword(token, "insert") || is_keyword(token, "replace")) {
      // Passes over a conflict clause such as OR IGNORE. Stopping at the semicolon keeps a
      // statement without INTO from running into the next one.
      while ((token = tokens.next()) && !is_keyword(token, "into") && !is_punct(token, ';')) {
      }
      std::optional<Token> name = is_keyword(token, "into") ? tokens.next() : std::nullopt;
      token = tokens.next();
      // A name followed by a dot is a schema rather than the target table, so it is not replaced.
      if (is_name(name) && equal_ignoring_ascii_case(name->text, from) && !is_punct(token, '.')) {
        statement_edits.push_back(Edit{name->begin, name->end, std::string(to)});
        // INSERT INTO t AS alias: a column list comes after the alias.
        size_t list_at = name->end;
        if (is_keyword(token, "as")) {
          token = tokens.next();
          if (token) list_at = token->end;
          token = tokens.next();
        }
        // An opening parenthesis here starts the statement's own column list, and DEFAULT VALUES
        // takes none. Otherwise, with columns (a, b), INSERT INTO docs AS d VALUES (1, 2) gets the
        // list after d, and without the alias straight after the table name.
        if (!is_punct(token, '(') && !is_keyword(token, "default") && !columns.empty()) {
          statement_edits.push_back(Edit{list_at, list_at, " " + std::string(columns)});
        }
      }
    }
    // The rest of the statement. An upsert's DO UPDATE would write the
    // backing table's values without the view's care: it stays as it was.
    bool upsert = false;
    std::optional<Token> previous;
    // Reading on to the semicolon also consumes the END of any CASE expression, so the outer loop
    // tests for END only where a statement would begin. The edits wait in statement_edits until
    // here because DO UPDATE comes after the table name.
    for (; token && !(depth == 0 && is_punct(token, ';')); token = tokens.next()) {
      if (is_punct(token, '(')) ++depth;
      if (is_punct(token, ')')) --depth;
      if (is_keyword(previous, "do") && is_keyword(token, "update")) upsert = true;
      previous = token;
    }
    if (!upsert) edits.insert(edits.end(), statement_edits.begin(), statement_edits.end());
    if (!token) break;
  }
  if (edits.empty()) return std::nullopt;
  // Working from the back of the text keeps the offsets of the remaining edits valid, as each
  // replacement shifts only what follows it.
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
  std::string out(create_trigger_sql);
  for (const Edit& e : edits) out.replace(e.begin, e.end - e.begin, e.text);
  return out;
}

std::optional<DmlTarget> dml_target(std::string_view sql) {
  Tokenizer tokens(sql);
  const auto is_word = [](const std::optional<Token>& token, std::string_view word) {
    return token && token->kind == TokenKind::Word && equal_ignoring_ascii_case(token->text, word);
  };
  std::optional<Token> token = tokens.next();
  if (is_word(token, "with")) {
    // Common table expressions sit in parentheses; the statement's own
    // keyword is the first one outside them.
    int depth = 0;
    // A WITH that leads to a SELECT matches none of these verbs, so the loop uses up the text and
    // the function returns nothing.
    for (token = tokens.next(); token; token = tokens.next()) {
      if (token->kind == TokenKind::Punct && token->text == "(") ++depth;
      if (token->kind == TokenKind::Punct && token->text == ")") --depth;
      if (depth == 0 && (is_word(token, "insert") || is_word(token, "replace") ||
                         is_word(token, "update") || is_word(token, "delete"))) {
        break;
      }
    }
  }
  bool update_or_replace = false;
  bool or_fail = false;
  if (is_word(token, "insert") || is_word(token, "replace")) {
    // Looks for FAIL between the verb and INTO, as in INSERT OR FAIL INTO docs. If INTO is
    // missing, token ends up empty and is refused below.
    while ((token = tokens.next()) && !is_word(token, "into")) {
      or_fail = or_fail || is_word(token, "fail");
    }
  } else if (is_word(token, "update")) {
    // UPDATE OR REPLACE docs: the conflict clause comes first.
    std::optional<Token> next = tokens.next();
    if (is_word(next, "or")) {
      const std::optional<Token> policy = tokens.next();
      update_or_replace = is_word(policy, "replace");
      or_fail = is_word(policy, "fail");
      next = tokens.next();
    }
    if (!next || next->kind == TokenKind::Punct || next->kind == TokenKind::Literal) return {};
    token = next;
  } else if (is_word(token, "delete")) {
    token = tokens.next();
    if (!is_word(token, "from")) return {};
  } else {
    return {};
  }
  if (!token) return {};
  // INSERT, REPLACE and DELETE arrive here on INTO or FROM, with the name still to be read; UPDATE
  // arrives on the name itself.
  std::optional<Token> name =
      is_word(token, "into") || is_word(token, "from") ? tokens.next() : token;
  if (!name || name->kind == TokenKind::Punct || name->kind == TokenKind::Literal) return {};
  // schema.table: the name after the dot.
  std::optional<Token> after = tokens.next();
  if (after && after->kind == TokenKind::Punct && after->text == ".") {
    name = tokens.next();
    if (!name || name->kind == TokenKind::Punct || name->kind == TokenKind::Literal) return {};
  }
  return DmlTarget{name->text, update_or_replace, or_fail};
}

}  // namespace rowpack

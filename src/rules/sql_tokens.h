// The tokens of an SQL text as SQLite reads them, for the scanners of the
// user's schema texts (schema_text.h, alter_statement.h): identifiers bare
// or quoted, string literals, punctuation; whitespace and comments skipped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"

namespace rowpack::sql_tokens {

// SQLite lets identifiers hold any byte of a multi-byte character.
inline bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

enum class TokenKind { Identifier, Word, Punct, Literal };

struct Token {
  TokenKind kind;
  std::string text;  // identifiers unquoted; punctuation as the one character
  size_t begin = 0;
  size_t end = 0;
};

// Reads tokens one at a time; whitespace and comments are skipped.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view sql) : sql_(sql) {}

  std::optional<Token> next() {
    skip_space_and_comments();
    if (pos_ >= sql_.size()) return std::nullopt;
    const size_t begin = pos_;
    const char c = sql_[pos_];
    if (c == '\'') return finish(TokenKind::Literal, quoted('\''), begin);
    if (c == '"') return finish(TokenKind::Identifier, quoted('"'), begin);
    if (c == '`') return finish(TokenKind::Identifier, quoted('`'), begin);
    if (c == '[') {
      const size_t close = sql_.find(']', pos_ + 1);
      const size_t stop = close == std::string_view::npos ? sql_.size() : close;
      std::string text(sql_.substr(pos_ + 1, stop - pos_ - 1));
      pos_ = stop == sql_.size() ? stop : stop + 1;
      return finish(TokenKind::Identifier, std::move(text), begin);
    }
    if (is_word_char(c)) {
      while (pos_ < sql_.size() && is_word_char(sql_[pos_])) ++pos_;
      return finish(TokenKind::Word, std::string(sql_.substr(begin, pos_ - begin)), begin);
    }
    ++pos_;
    return finish(TokenKind::Punct, std::string(1, c), begin);
  }

 private:
  Token finish(TokenKind kind, std::string text, size_t begin) const {
    return Token{kind, std::move(text), begin, pos_};
  }

  // The content between quotes, a doubled quote standing for one.
  std::string quoted(char quote) {
    std::string text;
    ++pos_;
    while (pos_ < sql_.size()) {
      if (sql_[pos_] == quote) {
        if (pos_ + 1 < sql_.size() && sql_[pos_ + 1] == quote) {
          text += quote;
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      text += sql_[pos_++];
    }
    return text;
  }

  void skip_space_and_comments() {
    while (pos_ < sql_.size()) {
      const char c = sql_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (sql_.substr(pos_, 2) == "--") {
        const size_t eol = sql_.find('\n', pos_);
        pos_ = eol == std::string_view::npos ? sql_.size() : eol + 1;
      } else if (sql_.substr(pos_, 2) == "/*") {
        const size_t close = sql_.find("*/", pos_ + 2);
        pos_ = close == std::string_view::npos ? sql_.size() : close + 2;
      } else {
        return;
      }
    }
  }

  std::string_view sql_;
  size_t pos_ = 0;
};

inline bool is_punct(const std::optional<Token>& token, char c) {
  return token && token->kind == TokenKind::Punct && token->text[0] == c;
}
inline bool is_keyword(const std::optional<Token>& token, std::string_view word) {
  return token && token->kind == TokenKind::Word && equal_ignoring_ascii_case(token->text, word);
}
inline bool is_name(const std::optional<Token>& token) {
  return token && (token->kind == TokenKind::Word || token->kind == TokenKind::Identifier);
}

}  // namespace rowpack::sql_tokens

// Texts the rowpack command shows users: pure, so they are tested directly.
#pragma once

#include <cstdint>
#include <string>

namespace rowpack::cli {

// The extension's errors arrive as a chain ("{outer}\n\nCaused by:\n..."),
// outermost first. Users get every link that says something, on one line:
// "outer: cause: cause". SQLite's generic last link ("Error code 1: SQL
// logic error") below SQLite's own message only classifies it and is left
// out, as is a link that repeats the one before.
std::string informative_error(const std::string& chain);

// "1.5 MB", "512 B": decimal units, as file managers show them.
std::string human_bytes(double bytes);

// How a size changed, honestly: "2.37× smaller" only when it did shrink
// (at the precision shown), "no gain: 0.99×" otherwise.
std::string size_change(uintmax_t before, uintmax_t after);

// How the size of a file changed, either way: "2.37× smaller", "1.72×
// larger", "the same size" (at the precision shown).
std::string size_direction(uintmax_t before, uintmax_t after);

// A stretch of time as people say it: "40 s", "12 min", "2 h 5 min".
std::string duration_text(double seconds);

// A word of a suggested command line as a POSIX shell reads it back. SQL
// string literals (choosers) read best in double quotes.
std::string shell_word(const std::string& s);

// An SQL string literal holding `text`.
std::string sql_string(const std::string& text);

}  // namespace rowpack::cli

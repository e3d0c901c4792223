// Small text helpers shared by every layer: SQL identifier quoting, the
// byte-count text of log lines, joining fragments, and the ASCII-only case
// folding that SQLite applies to identifiers, type names and keywords.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace rowpack {

// `name` with every backtick doubled, inside backticks; nothing else changes.
std::string quote_identifier(std::string_view name);

// "999B", "1.50kB", "1.00MB", "5.00GB".
std::string format_bytes(int64_t n);

// Joins already formatted fragments.
std::string join(const std::vector<std::string>& parts, std::string_view separator);

constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lowercase(std::string_view text);
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Hashes std::string keys and std::string_view lookups alike, so that an
// unordered_map<std::string, ...> can be searched without a copy.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};

}  // namespace rowpack

// Small text helpers shared by every layer: SQL identifier quoting, the
// byte-count text of log lines, and joining fragments.
#pragma once

#include <cstdint>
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

}  // namespace rowpack

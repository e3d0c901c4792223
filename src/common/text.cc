/*
 * Builds new strings from borrowed text or a number, and compares text, leaving the inputs
 * unchanged; both case helpers fold through `ascii_lower`, so bytes outside A-Z stay as they are.
 */
#include "common/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace rowpack {

std::string quote_identifier(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  out += '`';
  for (char c : name) {
    // A name a`b comes out as `a``b`, so its own backtick cannot end the quoting early.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string format_bytes(int64_t n) {
  // Units are decimal: 2500000 gives "2.50MB". Negative counts take the plain byte form.
  if (n >= 1000000000) return fmt::format("{:.2f}GB", static_cast<double>(n) / 1e9);
  if (n < 1000) return fmt::format("{}B", n);
  if (n < 1000000) return fmt::format("{:.2f}kB", static_cast<double>(n) / 1e3);
  return fmt::format("{:.2f}MB", static_cast<double>(n) / 1e6);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes must match first, as `std::equal` takes no end for `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

}  // namespace rowpack

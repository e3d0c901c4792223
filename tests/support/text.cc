/*
 * Counts substrings and renders strings as hex digits or JSON literals.
 */
#include "support/text.h"

#include <iomanip>
#include <sstream>

namespace rowpack_test {

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // Resumes after the whole match, so "aaa" holds "aa" once. `needle` must not be empty, or the
  // search would not advance.
  for (size_t pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

std::string hex(const std::string& bytes) {
  std::ostringstream os;
  // The unsigned type keeps bytes above 0x7f from turning negative.
  for (unsigned char c : bytes) os << std::hex << std::setw(2) << std::setfill('0') << int(c);
  return os.str();
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace rowpack_test

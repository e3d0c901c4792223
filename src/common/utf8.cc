/*
 * Walks the bytes once, one sequence at a time: the lead byte fixes the width and the range of the
 * second byte, then the continuation bytes are checked, and the first fault ends the walk with its
 * text.
 */
#include "common/utf8.h"

#include <fmt/format.h>

namespace rowpack {

std::optional<std::string> utf8_error(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width = 0;
    // Only the second byte's range narrows: E0 and F0 raise `lo` against overlong forms, ED lowers
    // `hi` against surrogates, F4 against values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    // Count the valid prefix of the sequence, as the error reports it.
    size_t valid = 1;
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char b = s[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        // E2 82 41 reports 2 bytes from index 0; E2 82 at the end of input is incomplete instead.
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", valid, i);
      }
      ++valid;
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace rowpack

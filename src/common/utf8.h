// Strict UTF-8 validation (no overlong forms, no surrogates, nothing above
// U+10FFFF), reporting where and how a byte sequence goes wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rowpack {

// Empty when `bytes` is valid UTF-8; otherwise the conversion error's cause:
// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace rowpack

// Small text helpers that tests of every suite need for building inputs and
// reading outputs.
#pragma once

#include <cstddef>
#include <string>

namespace rowpack_test {

// Count of non-overlapping occurrences of `needle` in `haystack`.
size_t count_of(const std::string& haystack, const std::string& needle);

// Hex rendering for readable blob assertions.
std::string hex(const std::string& bytes);

// `s` as a JSON string literal: quotes, backslashes and line feeds escaped.
std::string json_string(const std::string& s);

}  // namespace rowpack_test

// Deterministic record-like values for every suite: texts that share
// structure and vocabulary but differ in their details, the kind of rows a
// dictionary pays off for, and bytes without structure. A seed always gives
// the same values, so the sizes and outcomes that tests compare stay put.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace rowpack_test {

// `count` package descriptions of a few hundred bytes each: fields of a
// fixed layout, words from one small vocabulary.
std::vector<std::string> sample_records(size_t count, uint32_t seed);

// A JSON document of roughly 500 to 1000 bytes with `id` as its id: a user
// with a handful of events and a note.
std::string event_document(std::mt19937& rng, int id);

// Service-log lines of exactly `size` bytes (the last line cut off).
std::string log_text(std::mt19937& rng, size_t size);

// A JSON-like record of roughly `size` bytes whose words come from the
// vocabulary named by `flavour`, so that records of one flavour compress
// well with a dictionary trained on that flavour and poorly with another's.
std::string record_text(std::mt19937_64& rng, size_t size, int flavour = 0);

// Bytes without structure.
std::string random_bytes(std::mt19937_64& rng, size_t size);

}  // namespace rowpack_test

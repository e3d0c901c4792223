// Shared material for the compression, decompression and dictionary-cache
// tests: record-like sample values, a trained dictionary stored in
// _zstd_dicts, reference frames made with libzstd directly, and a scratch
// directory for runs of the zstd command-line tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../scratch_dir.h"
#include "sqlite_fixture.h"
#include "support/records.h"

namespace rowpack_test {

inline constexpr int kConstraintFunction = 1043;  // SQLITE_CONSTRAINT_FUNCTION
inline constexpr const char* kZstdMagic = "\x28\xb5\x2f\xfd";

// A dictionary trained from `samples` (ZDICT_trainFromBuffer).
std::string train_dictionary(const std::vector<std::string>& samples, size_t capacity = 4096);

// Creates _zstd_dicts as the extension does and stores `dict`; returns its id.
int64_t store_dictionary(Db& db, const std::string& dict);

// One frame made with a fresh libzstd context, the way zstd_compress is
// meant to make it: level and dictionary content loaded for the call, or
// (`prepared`) a dictionary prepared at that level and referenced, as a
// dictionary given by id is; declared size; the compact parameters.
std::string reference_frame(const std::string& data, int level, const std::string& dict,
                            bool compact, bool prepared = false);

// The number of bytes a normal frame declares, or -1 when it declares none.
int64_t declared_content_size(const std::string& frame);

// Runs a shell command; returns its exit status.
int run_command(const std::string& command);

// Shell quoting for paths.
std::string quoted(const std::string& s);

}  // namespace rowpack_test

#pragma once

#include "sqlite/api.h"

namespace rowpack {

// Aggregate callbacks of zstd_train_dict and zstd_train_dict_and_save; the
// registration's user data is a one-byte save flag.
void train_dict_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept;
void train_dict_final(sqlite3_context* ctx) noexcept;

}  // namespace rowpack

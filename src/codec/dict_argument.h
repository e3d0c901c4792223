// The dictionary argument that zstd_compress and zstd_decompress (and their
// column forms) share: what it names, read once for both directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "sqlite/call.h"

namespace rowpack {

struct DictArgument {
  enum class Kind { None, Id, Content };
  Kind kind = Kind::None;
  int32_t id = 0;                      // Id: a row of _zstd_dicts
  std::span<const std::byte> content;  // Content: borrowed for the call
};

// NULL and -1 (the placeholder group's id) name no dictionary; another
// integer names one by id, failing under `id_context` when it is not a
// 32-bit id; a blob is dictionary content; anything else is the argument's
// type error.
Result<DictArgument> read_dict_argument_kind(const Call& call, int index, const char* id_context);

}  // namespace rowpack

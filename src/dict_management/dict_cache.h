// Process-wide caches of prepared dictionaries, keyed by the calling
// connection's address and the dictionary id (and level, for encoders).
// An entry lives 10 seconds after its last use; every load empties both.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <memory>

#include "create_extension/error.h"
#include "create_extension/sqlite_api.h"

namespace rowpack {

struct CDictDeleter {
  void operator()(ZSTD_CDict* d) const { ZSTD_freeCDict(d); }
};
struct DDictDeleter {
  void operator()(ZSTD_DDict* d) const { ZSTD_freeDDict(d); }
};

// Shared so that an eviction never frees a dictionary a call still uses.
using SharedCDict = std::shared_ptr<const ZSTD_CDict>;
using SharedDDict = std::shared_ptr<const ZSTD_DDict>;

Result<SharedCDict> get_encoder_dict(sqlite3* db, int32_t id, int32_t level);
Result<SharedDDict> get_decoder_dict(sqlite3* db, int32_t id);
void invalidate_dict_caches();

}  // namespace rowpack

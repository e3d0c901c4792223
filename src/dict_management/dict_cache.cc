#include "dict_management/dict_cache.h"

#include <fmt/format.h>
#include <zstd_errors.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "create_extension/log.h"
#include "dict_management/dict_table.h"
#include "dict_management/ttl_cache.h"

namespace rowpack {

namespace {

constexpr std::chrono::seconds kDictTtl{10};

// The connection handle's address stands for the database the ids belong to.
uintptr_t connection_key(sqlite3* db) { return reinterpret_cast<uintptr_t>(db); }

using EncoderKey = std::tuple<uintptr_t, int32_t, int32_t>;  // connection, id, level
using DecoderKey = std::tuple<uintptr_t, int32_t>;           // connection, id

// One lock per cache, held across a miss's row read and preparation so that
// a dictionary is prepared once even when several threads miss together.
template <typename Key, typename Dict>
struct LockedCache {
  std::mutex mutex;
  TtlCache<Key, Dict> entries{kDictTtl};
};

// Created empty on first use.
LockedCache<EncoderKey, SharedCDict>& encoder_cache() {
  static LockedCache<EncoderKey, SharedCDict> cache;
  return cache;
}

LockedCache<DecoderKey, SharedDDict>& decoder_cache() {
  static LockedCache<DecoderKey, SharedDDict> cache;
  return cache;
}

Result<std::vector<std::byte>> read_dict_bytes(sqlite3* db, int32_t id) {
  std::vector<std::byte> bytes;
  auto read = read_dict(db, id, bytes);
  if (!read.ok()) {
    return std::move(read).error().context(
        fmt::format("getting dict with id={} from _zstd_dicts", id));
  }
  return bytes;
}

// Zstandard gives no reason when it cannot prepare a dictionary; with the
// bytes in hand that is nearly always malformed dictionary content.
Error rejected_dict(int32_t id) {
  return Error(fmt::format("preparing dict with id={}", id))
      .caused_by(ZSTD_getErrorString(ZSTD_error_dictionary_corrupted));
}

}  // namespace

Result<SharedCDict> get_encoder_dict(sqlite3* db, int32_t id, int32_t level) {
  auto& cache = encoder_cache();
  const EncoderKey key{connection_key(db), id, level};
  std::lock_guard lock(cache.mutex);
  if (auto hit = cache.entries.get(key)) return std::move(*hit);

  ROWPACK_DEBUG(log::kDictManagement,
                "loading encoder dictionary {} level {} (should only happen once per 10s)", id,
                level);
  ROWPACK_TRY(std::vector<std::byte> bytes, read_dict_bytes(db, id));
  // ZSTD_createCDict copies the content, so `bytes` may go.
  SharedCDict dict(ZSTD_createCDict(bytes.data(), bytes.size(), level), CDictDeleter{});
  if (!dict) return rejected_dict(id);
  cache.entries.insert(key, dict);
  return dict;
}

Result<SharedDDict> get_decoder_dict(sqlite3* db, int32_t id) {
  const uintptr_t conn = connection_key(db);
  ROWPACK_TRACE(log::kDictManagement, "Using DB Handle pointer {} as cache key", conn);
  auto& cache = decoder_cache();
  const DecoderKey key{conn, id};
  std::lock_guard lock(cache.mutex);
  if (auto hit = cache.entries.get(key)) return std::move(*hit);

  ROWPACK_DEBUG(log::kDictManagement, "loading decoder dictionary {}", id);
  ROWPACK_TRY(std::vector<std::byte> bytes, read_dict_bytes(db, id));
  SharedDDict dict(ZSTD_createDDict(bytes.data(), bytes.size()), DDictDeleter{});
  if (!dict) return rejected_dict(id);
  cache.entries.insert(key, dict);
  return dict;
}

void invalidate_dict_caches() {
  ROWPACK_DEBUG(log::kDictManagement, "Invalidating dict caches");
  {
    auto& cache = encoder_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
  }
  {
    auto& cache = decoder_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.clear();
  }
}

}  // namespace rowpack

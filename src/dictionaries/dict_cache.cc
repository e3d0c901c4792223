#include "dictionaries/dict_cache.h"

#include <fmt/format.h>
#include <zdict.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "dictionaries/dict_schema.h"
#include "dictionaries/dict_table.h"
#include "dictionaries/ttl_cache.h"
#include "log/logger.h"

namespace rowpack {

namespace {

constexpr std::chrono::seconds kDictTtl{10};

// The connection handle's address, with the schema name, stands for the
// database the ids belong to.
uintptr_t connection_key(sqlite3* db) { return reinterpret_cast<uintptr_t>(db); }

using EncoderKey = std::tuple<uintptr_t, std::string, int32_t, int32_t>;  // + id, level
// + the view tag of the values (empty for none), then the id: a file
// replaced under the same schema name can look the same to every stamp
// SQLite offers (a new handle at the old address, a fresh data version),
// but a file of another lineage carries other view tags, and within one
// lineage an id never names other bytes.
using DecoderKey = std::tuple<uintptr_t, std::string, std::string, int32_t>;

template <typename Shared>
struct Entry {
  Shared dict;
  // The database as it was when the row was last seen to hold dict's bytes.
  std::optional<DatabaseStamp> verified;
};

// One lock per cache, held across a miss's row read and preparation so that
// a dictionary is prepared once even when several threads miss together.
template <typename Key, typename Shared>
struct LockedCache {
  std::mutex mutex;
  TtlCache<Key, Entry<Shared>> entries{kDictTtl};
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

std::atomic<uint64_t> g_generation{0};

Result<std::vector<std::byte>> read_dict_bytes(sqlite3* db, std::string_view schema, int32_t id) {
  std::vector<std::byte> bytes;
  auto read = read_dict(db, schema, id, bytes);
  if (!read.ok()) {
    const std::string table =
        schema.empty() || schema == "main" ? "_zstd_dicts" : fmt::format("{}._zstd_dicts", schema);
    return std::move(read).error().context(
        fmt::format("getting dict with id={} from {}", id, table));
  }
  return bytes;
}

// Zstandard gives no reason when it cannot prepare a dictionary: either an
// allocation failed or the content is malformed. Content without the
// dictionary magic number is taken as raw content, which never fails, and
// the header of one with it is checked apart.
Error rejected_dict(int32_t id, std::span<const std::byte> bytes) {
  bool malformed = false;
  // Nonzero only for content that starts with the magic number.
  if (ZSTD_getDictID_fromDict(bytes.data(), bytes.size()) != 0) {
    const size_t header = ZDICT_getDictHeaderSize(bytes.data(), bytes.size());
    malformed = ZDICT_isError(header) && ZSTD_getErrorCode(header) != ZSTD_error_memory_allocation;
  }
  Error error(fmt::format("preparing dict with id={}", id));
  if (malformed)
    return std::move(error).caused_by(ZSTD_getErrorString(ZSTD_error_dictionary_corrupted));
  return std::move(error)
      .caused_by(ZSTD_getErrorString(ZSTD_error_memory_allocation))
      .with_sqlite_code(SQLITE_NOMEM);
}

// The lookup shared by both caches. `prepare` turns the row's bytes into a
// prepared dictionary (or nothing when Zstandard refuses them);
// `log_loading` writes the cache's loading line.
template <typename Key, typename Shared, typename Prepare, typename LogLoading>
Result<Shared> lookup(LockedCache<Key, Shared>& cache, const Key& key, sqlite3* db,
                      std::string_view schema, int32_t id, Prepare prepare,
                      LogLoading log_loading) {
  const std::string schema_name(schema);
  const DatabaseState now = observe_database(db, schema_name);
  std::lock_guard lock(cache.mutex);
  std::optional<Entry<Shared>> cached = cache.entries.get(key);
  if (cached && now.in_transaction && now.stamp && cached->verified == now.stamp) {
    return std::move(cached->dict);
  }

  if (!cached) log_loading();
  auto bytes = read_dict_bytes(db, schema, id);
  if (!bytes.ok()) {
    cache.entries.erase(key);
    return std::move(bytes).error();
  }
  // Reading may have started the transaction that notices a commit of
  // another connection: the row was read at the version seen now.
  std::optional<DatabaseStamp> read_at = observe_database(db, schema_name).stamp;
  if (cached && std::ranges::equal(cached->dict->bytes, *bytes)) {
    cache.entries.insert(key, Entry<Shared>{cached->dict, std::move(read_at)});
    return std::move(cached->dict);
  }
  if (cached) log_loading();
  Shared dict = prepare(std::move(*bytes));
  if (dict->get() == nullptr) {
    cache.entries.erase(key);
    return rejected_dict(id, dict->bytes);
  }
  cache.entries.insert(key, Entry<Shared>{dict, std::move(read_at)});
  return dict;
}

// Raising an atomic maximum: a lost race leaves the larger value in place.
void raise_to(std::atomic<size_t>& target, size_t value) {
  size_t seen = target.load(std::memory_order_relaxed);
  while (seen < value && !target.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

}  // namespace

size_t OutputSizeHint::room_for(size_t input) const {
  const size_t largest = largest_.load(std::memory_order_relaxed);
  const size_t ratio = ratio_.load(std::memory_order_relaxed);
  if (largest == 0) return 0;
  // Past the ratio or the largest value so far, whichever is smaller: one
  // outlier that expands far more than the rest then does not make every
  // later value allocate for its expansion.
  if (ratio != 0 && input <= largest / ratio) return std::max<size_t>(input * ratio, 1);
  return largest;
}

void OutputSizeHint::record(size_t input, size_t output) {
  raise_to(largest_, output);
  if (input != 0) raise_to(ratio_, (output + input - 1) / input);
}

Result<SharedCDict> get_encoder_dict(sqlite3* db, std::string_view schema, int32_t id,
                                     int32_t level) {
  const EncoderKey key{connection_key(db), std::string(schema), id, level};
  return lookup(
      encoder_cache(), key, db, schema, id,
      [level](std::vector<std::byte> bytes) {
        auto dict = std::make_shared<PreparedCDict>();
        dict->prepared.reset(ZSTD_createCDict(bytes.data(), bytes.size(), level));
        dict->bytes = std::move(bytes);
        return SharedCDict(std::move(dict));
      },
      [id, level] {
        ROWPACK_DEBUG(log::kDictManagement,
                      "loading encoder dictionary {} level {} (should only happen once per 10s)",
                      id, level);
      });
}

Result<SharedDDict> get_decoder_dict(sqlite3* db, std::string_view schema, int32_t id,
                                     std::string_view view_tag) {
  const uintptr_t conn = connection_key(db);
  ROWPACK_TRACE(log::kDictManagement, "Using DB Handle pointer {} as cache key", conn);
  const DecoderKey key{conn, std::string(schema), std::string(view_tag), id};
  return lookup(
      decoder_cache(), key, db, schema, id,
      [](std::vector<std::byte> bytes) {
        auto dict = std::make_shared<PreparedDDict>();
        dict->prepared.reset(ZSTD_createDDict(bytes.data(), bytes.size()));
        dict->bytes = std::move(bytes);
        return SharedDDict(std::move(dict));
      },
      [id] { ROWPACK_DEBUG(log::kDictManagement, "loading decoder dictionary {}", id); });
}

void forget_dict_id(int64_t id) {
  {
    auto& cache = encoder_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.erase_if([id](const EncoderKey& k) { return std::get<2>(k) == id; });
  }
  {
    auto& cache = decoder_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.erase_if([id](const DecoderKey& k) { return std::get<3>(k) == id; });
  }
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

uint64_t dict_cache_generation() { return g_generation.load(std::memory_order_acquire); }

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
  g_generation.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace rowpack

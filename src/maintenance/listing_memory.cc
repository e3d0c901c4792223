/*
 * Keeps unfinished listings of pending rows with the SQLite connection they were made on, as
 * client data that SQLite frees when the connection closes. A listing is found by its key and
 * handed out only under the schema version it was stored with. A caller recalls one, works on it,
 * then stores its new progress or forgets it.
 */
#include "maintenance/listing_memory.h"

#include <algorithm>
#include <utility>

namespace rowpack {

namespace {

constexpr const char* kClientDataName = "rowpack_listing_memory";

struct Entry {
  ListingKey key;
  int64_t schema_version = 0;
  RememberedListing listing;
};

// One entry per configuration that stopped with work left; a connection
// has a handful of compressed columns at most.
struct ListingMemory {
  std::vector<Entry> entries;

  std::vector<Entry>::iterator find(const ListingKey& key) {
    return std::find_if(entries.begin(), entries.end(),
                        [&](const Entry& e) { return e.key == key; });
  }
};

ListingMemory* memory_of(sqlite3* db) {
  return static_cast<ListingMemory*>(sqlite3_get_clientdata(db, kClientDataName));
}

}  // namespace

std::optional<RememberedListing> recall_listing(sqlite3* db, const ListingKey& key,
                                                int64_t schema_version) {
  ListingMemory* memory = memory_of(db);
  if (memory == nullptr) return std::nullopt;
  const auto found = memory->find(key);
  if (found == memory->entries.end()) return std::nullopt;
  // Stored at version 7 and asked for at 8, the entry is erased and the caller lists anew.
  if (found->schema_version != schema_version) {
    memory->entries.erase(found);
    return std::nullopt;
  }
  // A copy: the entry stays until it is overwritten or forgotten, while the rows themselves are
  // shared by pointer.
  return found->listing;
}

void remember_listing(sqlite3* db, const ListingKey& key, int64_t schema_version,
                      RememberedListing listing) {
  ListingMemory* memory = memory_of(db);
  if (memory == nullptr) {
    auto fresh = std::make_unique<ListingMemory>();
    memory = fresh.get();
    // SQLite owns it from here on, and frees it itself when it cannot keep it.
    if (sqlite3_set_clientdata(db, kClientDataName, fresh.release(), [](void* p) {
          delete static_cast<ListingMemory*>(p);
        }) != SQLITE_OK) {
      // The memory is already freed here, so it must not be touched; the next call just lists
      // again.
      return;
    }
  }
  const auto found = memory->find(key);
  // Overwriting keeps one entry per key, as find stops at the first match.
  if (found != memory->entries.end()) {
    found->schema_version = schema_version;
    found->listing = std::move(listing);
    return;
  }
  memory->entries.push_back(Entry{key, schema_version, std::move(listing)});
}

void forget_listing(sqlite3* db, const ListingKey& key) {
  ListingMemory* memory = memory_of(db);
  if (memory == nullptr) return;
  const auto found = memory->find(key);
  if (found != memory->entries.end()) memory->entries.erase(found);
}

}  // namespace rowpack

// What a maintenance call that stopped at its deadline leaves to the next
// call on the same connection: the listing of a column's pending rows, and
// how far its chunks got.
//
// Listing every pending row costs a pass over them, seconds on a column of
// hundreds of megabytes, and a call that runs in a write transaction holds
// the lock for all of it. A caller that drives maintenance in short slices
// would spend each slice listing again what it listed the slice before.
// With the memory, a slice takes up the rows where the previous one
// stopped, and the listing is made again only once its rows are used up.
//
// Remembered rows may have changed since: other connections commit between
// two calls. The chunks re-read every row and compress it only when it is
// still pending and its chooser value still names a group being compressed,
// so a stale listing can make a call do less, never do wrong. Rows it does
// not hold (inserted since, or pending again after a rollback) are found by
// the fresh listing that follows its end, before any call reports that no
// work is left.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/pending_rows.h"
#include "sqlite/api.h"

namespace rowpack {

// The configuration a listing belongs to: what its rows and groups depend
// on besides the schema.
struct ListingKey {
  std::string table;
  std::string column;
  std::string dict_chooser;

  bool operator==(const ListingKey&) const = default;
};

struct RememberedListing {
  std::shared_ptr<const PendingRows> rows;
  // The groups the chunks went through together, and the last rowid they
  // got to; nothing when no chunk ran.
  std::vector<std::string> chunk_groups;
  std::optional<int64_t> resume_after;
};

// The listing remembered for `key`, when the schema is still the one it was
// made under (`schema_version`).
std::optional<RememberedListing> recall_listing(sqlite3* db, const ListingKey& key,
                                                int64_t schema_version);

// Keeps `listing` for the next call; it replaces what `key` had. Nothing is
// kept when the connection cannot hold it, which costs only a new listing.
void remember_listing(sqlite3* db, const ListingKey& key, int64_t schema_version,
                      RememberedListing listing);

void forget_listing(sqlite3* db, const ListingKey& key);

}  // namespace rowpack

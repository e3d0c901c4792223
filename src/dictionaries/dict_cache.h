// Process-wide caches of prepared dictionaries, keyed by the calling
// connection's address, the schema whose _zstd_dicts holds the id, and the
// dictionary id (and level, for encoders; the view tag, for decoders). An entry lives 10 seconds
// after its last use; every load empties both.
//
// An entry is handed out only while it is known to match the row its id
// names now: it remembers the bytes it was prepared from and the database's
// file and data version when they were last compared with the row. When the
// database has changed since (a commit, a restore through the backup API, a
// different file under the schema name) or the connection holds no
// transaction on it, the row is read again and compared; other bytes are
// prepared anew. Changes inside a transaction leave the data version alone,
// and a ROLLBACK does not change it either, so saving a dictionary drops
// every entry of its id.
#pragma once

#include <zstd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sqlite/api.h"

namespace rowpack {

struct CDictDeleter {
  void operator()(ZSTD_CDict* d) const { ZSTD_freeCDict(d); }
};
struct DDictDeleter {
  void operator()(ZSTD_DDict* d) const { ZSTD_freeDDict(d); }
};

// A stored dictionary, prepared for Zstandard, with the bytes it was
// prepared from.
template <typename ZDict, typename Deleter>
struct PreparedDict {
  std::vector<std::byte> bytes;
  std::unique_ptr<ZDict, Deleter> prepared;
  const ZDict* get() const { return prepared.get(); }
};
using PreparedCDict = PreparedDict<ZSTD_CDict, CDictDeleter>;

// How large the values decoded with one dictionary have come out. Compact
// frames do not record their size, and a guess that is too small costs a
// second decode, one that is too large an allocation the value keeps for
// its life. Every thread that decodes with the dictionary updates it; a
// stale read only costs a retry.
class OutputSizeHint {
 public:
  // A buffer size that fits a value of `input` compressed bytes if it is
  // like every value seen so far; 0 before the first one.
  size_t room_for(size_t input) const;
  void record(size_t input, size_t output);

 private:
  // Both only grow: the largest output, and the largest output per input
  // byte, rounded up.
  std::atomic<size_t> largest_{0};
  std::atomic<size_t> ratio_{0};
};

struct PreparedDDict : PreparedDict<ZSTD_DDict, DDictDeleter> {
  mutable OutputSizeHint output_size;
};

// Shared so that an eviction never frees a dictionary a call still uses.
using SharedCDict = std::shared_ptr<const PreparedCDict>;
using SharedDDict = std::shared_ptr<const PreparedDDict>;

// `schema` is the database whose _zstd_dicts holds `id` ("main", "temp" or
// an attachment name); empty reads the unqualified _zstd_dicts, for when no
// database has the table, so that the error is SQLite's "no such table".
Result<SharedCDict> get_encoder_dict(sqlite3* db, std::string_view schema, int32_t id,
                                     int32_t level);
// `view_tag` is the tag of the view whose values are decoded (empty when
// none): entries of one tag are never handed out for another.
Result<SharedDDict> get_decoder_dict(sqlite3* db, std::string_view schema, int32_t id,
                                     std::string_view view_tag = {});

// Drops every entry of `id`, in both caches and for every connection: the
// id may have meant other bytes before (a rolled-back save).
void forget_dict_id(int64_t id);

// Changes whenever entries leave the caches other than by expiry. Whoever
// keeps a dictionary beyond one lookup (the decompressor, for the rest of a
// statement) checks it before reusing the dictionary.
uint64_t dict_cache_generation();

void invalidate_dict_caches();

}  // namespace rowpack

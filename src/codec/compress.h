#pragma once

#include <zstd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dictionaries/dict_cache.h"
#include "sqlite/call.h"

namespace rowpack {

// zstd_compress(data [, level [, dictionary [, compact]]])
Result<Value> zstd_compress(Call& call);
// zstd_compress_col(data, level, dictionary, compact): a NULL dictionary
// leaves the value uncompressed (its bytes come back as a blob).
Result<Value> zstd_compress_col(Call& call);

// Compresses value after value with one setting, into exactly the frames
// that zstd_compress_col(value, level, dict, compact) gives for it: the same
// Zstandard calls, made once per setting instead of once per value. It owns
// its context, so every thread needs an encoder of its own; the prepared
// dictionary may be shared between threads.
class ColumnEncoder {
 public:
  // Fails only when Zstandard cannot allocate a context.
  static Result<ColumnEncoder> create();

  // Compresses with `dict` (its level was fixed when it was prepared), or
  // without a dictionary at `level` when `dict` is null.
  Status configure(int32_t level, SharedCDict dict, bool compact);
  // One frame of `data` into `out` (resized to the frame). Uses no SQLite
  // routine, so helper threads may call it.
  Status encode(std::span<const std::byte> data, std::vector<std::byte>& out);

 private:
  struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  explicit ColumnEncoder(ZSTD_CCtx* ctx) : ctx_(ctx) {}

  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx_;
  SharedCDict dict_;  // held while the context references it
};

}  // namespace rowpack

// Zstandard frames back into bytes, whichever dictionary the caller found:
// the decoding of zstd_decompress and zstd_decompress_col, apart from where
// their dictionaries come from (dict_for_reads.h).
#pragma once

#include <zstd.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "dictionaries/dict_cache.h"
#include "sqlite/value.h"

namespace rowpack {

Error zstd_error(size_t code);

struct DCtxDeleter {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};

// Decodes every frame of `input` (compact: without magic number and
// checksum) with whatever dictionary `dctx` has, failing with the too-big
// error once the output would pass `limit` bytes. `hint`, when given,
// remembers what the dictionary's values have needed, to size the next.
Result<Bytes> decode_frames(ZSTD_DCtx* dctx, std::span<const std::byte> input, bool compact,
                            size_t limit, OutputSizeHint* hint);

// A copy of a prepared dictionary with room for one value right behind its
// content. Zstandard treats a dictionary that ends where the output starts
// as part of the output, so matches that reach into it are copied like any
// other match, in the decoder's own loop, instead of by one library call
// each: with small values, most matches reach into the dictionary. It has a
// context of its own, set up once for the copy, which nothing else uses.
class AdjacentDecoder {
 public:
  explicit AdjacentDecoder(size_t dict_size) : buffer_(dict_size + kRoom), dict_size_(dict_size) {}

  // Nothing when Zstandard cannot prepare the copy or the context; the
  // caller then keeps decoding with the shared dictionary.
  static std::unique_ptr<AdjacentDecoder> make(const PreparedDDict& dict);

  // The value of `input` when it decodes into the room behind the
  // dictionary; nothing otherwise, leaving the verdict to the usual path.
  std::optional<Bytes> decode(std::span<const std::byte> input, bool compact, size_t limit);

 private:
  // Values that need more take the usual path.
  static constexpr size_t kRoom = size_t{128} << 10;

  std::vector<std::byte> buffer_;  // the dictionary, then the room
  size_t dict_size_;
  std::unique_ptr<ZSTD_DDict, DDictDeleter> ddict_;
  std::unique_ptr<ZSTD_DCtx, DCtxDeleter> dctx_;
  bool compact_ = false;
};

}  // namespace rowpack

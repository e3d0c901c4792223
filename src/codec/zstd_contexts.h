// Zstandard contexts reused across calls on the same thread. Creating a
// context and growing its tables costs more than compressing a small value,
// and the generated view decompresses every cell it reads, so each thread
// keeps one compression and one decompression context until it ends.
//
// A lease hands the thread's context to one call. When the lease ends the
// context is reset to the state of a fresh one (parameters, frame form and
// any referenced or loaded dictionary dropped), so no call sees what the
// previous one set, and no prepared dictionary is referenced after the call
// that holds it, so the caches may free it.
#pragma once

#include <zstd.h>

#include "common/error.h"

namespace rowpack {

struct CompressionTraits;
struct DecompressionTraits;

template <typename Traits>
class ContextLease {
 public:
  using Ctx = typename Traits::Ctx;

  // Fails only when Zstandard cannot allocate a context; the error's message
  // is Zstandard's allocation error name.
  static Result<ContextLease> acquire();

  ContextLease(ContextLease&& other) noexcept;
  ContextLease& operator=(ContextLease&&) = delete;
  ContextLease(const ContextLease&) = delete;
  ~ContextLease();

  Ctx* get() const { return ctx_; }

 private:
  ContextLease(Ctx* ctx, bool thread_owned) : ctx_(ctx), thread_owned_(thread_owned) {}

  Ctx* ctx_;
  // False for the private context of a call nested inside another call on
  // the same thread; that one is freed at the end.
  bool thread_owned_;
};

struct CompressionTraits {
  using Ctx = ZSTD_CCtx;
};
struct DecompressionTraits {
  using Ctx = ZSTD_DCtx;
};

using CompressionContext = ContextLease<CompressionTraits>;
using DecompressionContext = ContextLease<DecompressionTraits>;

extern template class ContextLease<CompressionTraits>;
extern template class ContextLease<DecompressionTraits>;

}  // namespace rowpack

#include "codec/zstd_contexts.h"

#include <zstd_errors.h>

#include <cstddef>
#include <new>
#include <utility>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace rowpack {

namespace {

// A context that grew beyond this (a large value at a high level) is freed
// rather than kept for the rest of the thread's life.
constexpr size_t kMaxRetainedBytes = size_t{32} << 20;

ZSTD_CCtx* create(CompressionTraits) { return ZSTD_createCCtx(); }
ZSTD_DCtx* create(DecompressionTraits) { return ZSTD_createDCtx(); }
void destroy(ZSTD_CCtx* c) { ZSTD_freeCCtx(c); }
void destroy(ZSTD_DCtx* c) { ZSTD_freeDCtx(c); }
size_t size_of(const ZSTD_CCtx* c) { return ZSTD_sizeof_CCtx(c); }
size_t size_of(const ZSTD_DCtx* c) { return ZSTD_sizeof_DCtx(c); }
// Back to the state of a fresh context; this also drops a referenced or
// loaded dictionary.
bool reset(ZSTD_CCtx* c) {
  return !ZSTD_isError(ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters));
}
bool reset(ZSTD_DCtx* c) {
  return !ZSTD_isError(ZSTD_DCtx_reset(c, ZSTD_reset_session_and_parameters));
}

template <typename Traits>
struct ThreadSlot {
  typename Traits::Ctx* ctx = nullptr;
  bool leased = false;
  ThreadSlot() = default;
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  ~ThreadSlot() {
    if (ctx != nullptr) destroy(ctx);
  }
};

#if defined(_WIN32)
// With mingw-w64, the destructor of a thread_local object in a DLL runs
// through thread-exit machinery that hangs the process's exit once other
// threads have used the object. Fiber-local storage is the system's own
// thread-exit hook: its callback frees a thread's slot when the thread ends,
// and freeing the index at unload frees the slots of threads still running.
template <typename Traits>
class FiberLocalSlots {
 public:
  FiberLocalSlots() : index_(FlsAlloc(&release)) {}
  ~FiberLocalSlots() {
    if (index_ != FLS_OUT_OF_INDEXES) FlsFree(index_);
  }
  FiberLocalSlots(const FiberLocalSlots&) = delete;
  FiberLocalSlots& operator=(const FiberLocalSlots&) = delete;

  // Null when the system has no slot to give.
  ThreadSlot<Traits>* get() {
    if (index_ == FLS_OUT_OF_INDEXES) return nullptr;
    auto* slot = static_cast<ThreadSlot<Traits>*>(FlsGetValue(index_));
    if (slot != nullptr) return slot;
    slot = new (std::nothrow) ThreadSlot<Traits>();
    if (slot != nullptr && !FlsSetValue(index_, slot)) {
      delete slot;
      return nullptr;
    }
    return slot;
  }

 private:
  static void WINAPI release(void* slot) { delete static_cast<ThreadSlot<Traits>*>(slot); }
  DWORD index_;
};

template <typename Traits>
ThreadSlot<Traits>* thread_slot() {
  static FiberLocalSlots<Traits> slots;
  return slots.get();
}
#else
template <typename Traits>
ThreadSlot<Traits>* thread_slot() {
  thread_local ThreadSlot<Traits> slot;
  return &slot;
}
#endif

Error allocation_error() {
  return Error::out_of_memory(ZSTD_getErrorString(ZSTD_error_memory_allocation));
}

}  // namespace

template <typename Traits>
Result<ContextLease<Traits>> ContextLease<Traits>::acquire() {
  ThreadSlot<Traits>* slot = thread_slot<Traits>();
  if (slot != nullptr && !slot->leased) {
    if (slot->ctx == nullptr) slot->ctx = create(Traits{});
    if (slot->ctx == nullptr) return allocation_error();
    slot->leased = true;
    return ContextLease(slot->ctx, true);
  }
  // Reachable if SQL run during a call re-enters the functions on this
  // thread while the outer call holds the context (or, on Windows, when the
  // thread has no slot).
  Ctx* own = create(Traits{});
  if (own == nullptr) return allocation_error();
  return ContextLease(own, false);
}

template <typename Traits>
ContextLease<Traits>::ContextLease(ContextLease&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), thread_owned_(other.thread_owned_) {}

template <typename Traits>
ContextLease<Traits>::~ContextLease() {
  if (ctx_ == nullptr) return;
  if (!thread_owned_) {
    destroy(ctx_);
    return;
  }
  // The slot that lent the context: this thread's, which exists by now.
  ThreadSlot<Traits>& slot = *thread_slot<Traits>();
  if (!reset(ctx_) || size_of(ctx_) > kMaxRetainedBytes) {
    destroy(ctx_);
    slot.ctx = nullptr;
  }
  slot.leased = false;
}

template class ContextLease<CompressionTraits>;
template class ContextLease<DecompressionTraits>;

}  // namespace rowpack

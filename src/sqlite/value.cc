/*
 * Allocates and fills byte buffers through SQLite's allocator, with reserve as the one place that
 * obtains memory.
 */
#include "sqlite/value.h"

#include <cstring>

#include "sqlite/statement.h"

namespace rowpack {

Result<Bytes> Bytes::with_capacity(size_t capacity) {
  Bytes b;
  ROWPACK_RETURN_IF_ERROR(b.reserve(capacity));
  return b;
}

Result<Bytes> Bytes::copy_of(std::span<const std::byte> data) {
  ROWPACK_ASSIGN_OR_RETURN(Bytes b, with_capacity(data.size()));
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!data.empty()) std::memcpy(b.data(), data.data(), data.size());
  b.set_size(data.size());
  return b;
}

Result<Bytes> Bytes::copy_of(std::string_view data) { return copy_of(as_bytes(data)); }

Status Bytes::reserve(size_t capacity) {
  if (capacity <= capacity_ && data_) return ok_status();
  // sqlite3_realloc64 refuses nothing below its own limit; zero-sized
  // requests still get a real allocation so that data() is never null.
  void* p = sqlite3_realloc64(data_.get(), capacity == 0 ? 1 : capacity);
  // A failed realloc leaves the old block intact and still owned by data_, so the contents
  // survive.
  if (p == nullptr) return sqlite_code_error(SQLITE_NOMEM);
  (void)data_.release();
  data_.reset(static_cast<std::byte*>(p));
  capacity_ = capacity;
  return ok_status();
}

Status Bytes::append(std::span<const std::byte> data) {
  if (data.empty()) return ok_status();
  if (size_ + data.size() > capacity_) {
    // Doubling keeps repeated appends cheap: with 60 bytes used of 64, adding 100 needs 160, so
    // want goes 64, 128, 256.
    size_t want = capacity_ < 64 ? 64 : capacity_;
    while (want < size_ + data.size()) want *= 2;
    ROWPACK_RETURN_IF_ERROR(reserve(want));
  }
  std::memcpy(data_.get() + size_, data.data(), data.size());
  size_ += data.size();
  return ok_status();
}

}  // namespace rowpack

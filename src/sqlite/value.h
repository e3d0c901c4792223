// What a handler returns to SQLite. Text and blob results live in memory from
// sqlite3_malloc64 so that the call adapter can hand them over without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "sqlite/api.h"

namespace rowpack {

struct SqliteFree {
  void operator()(void* p) const { sqlite3_free(p); }
};

// A growable byte buffer owned through SQLite's allocator.
class Bytes {
 public:
  Bytes() = default;
  // Copies `data`; fails with SQLite's out-of-memory error text.
  static Result<Bytes> copy_of(std::span<const std::byte> data);
  static Result<Bytes> copy_of(std::string_view data);
  static Result<Bytes> with_capacity(size_t capacity);

  // Grows the capacity to at least `capacity`, keeping the contents.
  Status reserve(size_t capacity);
  Status append(std::span<const std::byte> data);

  std::byte* data() { return data_.get(); }
  const std::byte* data() const { return data_.get(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void set_size(size_t size) { size_ = size; }
  std::span<const std::byte> span() const { return {data_.get(), size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_.get()), size_}; }
  // Gives up ownership; the caller frees with sqlite3_free.
  std::byte* release() { return data_.release(); }

 private:
  std::unique_ptr<std::byte, SqliteFree> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct Null {};
struct Text {
  Bytes bytes;
};
struct Blob {
  Bytes bytes;
};
// The result is this argument of the call, unchanged (type and bytes).
struct SameAsArgument {
  sqlite3_value* value;
};

using Value = std::variant<Null, int64_t, double, Text, Blob, SameAsArgument>;

// Byte views of SQLite-owned memory.
inline std::span<const std::byte> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
inline std::string_view as_chars(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace rowpack

#include "sqlite/call.h"

#include <fmt/format.h>

#include <limits>
#include <new>

#include "sqlite/statement.h"

namespace rowpack {

Error argument_type_error(int sqlite_type, int index) {
  return Error(
      fmt::format("Invalid function parameter type {} at index {}", type_name(sqlite_type), index));
}

Result<int32_t> Call::int32(int i) const {
  if (type(i) != SQLITE_INTEGER) return argument_type_error(type(i), i);
  sqlite3_int64 v = sqlite3_value_int64(argv_[i]);
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return Error(fmt::format("Integer {} out of range at index {}", v, i));
  }
  return static_cast<int32_t>(v);
}

Result<int64_t> Call::int64(int i) const {
  if (type(i) != SQLITE_INTEGER) return argument_type_error(type(i), i);
  return static_cast<int64_t>(sqlite3_value_int64(argv_[i]));
}

Result<double> Call::real(int i) const {
  if (type(i) != SQLITE_FLOAT) return argument_type_error(type(i), i);
  return sqlite3_value_double(argv_[i]);
}

Result<double> Call::number(int i) const {
  if (type(i) == SQLITE_INTEGER) return static_cast<double>(sqlite3_value_int64(argv_[i]));
  return real(i);
}

Result<bool> Call::boolean(int i) const {
  if (type(i) != SQLITE_INTEGER) return argument_type_error(type(i), i);
  return sqlite3_value_int64(argv_[i]) != 0;
}

Result<std::string_view> Call::text(int i) const {
  if (type(i) != SQLITE_TEXT) return argument_type_error(type(i), i);
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv_[i]));
  std::string_view s(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(argv_[i])));
  if (auto bad = utf8_error(s)) {
    return Error(fmt::format("Conversion error from type Text at index: {}, {}", i, *bad))
        .caused_by(*bad);
  }
  return s;
}

std::span<const std::byte> Call::bytes(int i) const {
  // Blob first: asking for text would convert a blob's bytes.
  const void* p = type(i) == SQLITE_BLOB ? sqlite3_value_blob(argv_[i])
                                         : static_cast<const void*>(sqlite3_value_text(argv_[i]));
  auto n = static_cast<size_t>(sqlite3_value_bytes(argv_[i]));
  return {static_cast<const std::byte*>(p), p ? n : 0};
}

void report_error(sqlite3_context* ctx, const Error& error) noexcept {
  // Too big and out of memory are reported as SQLite reports its own: the
  // statement ends with SQLITE_TOOBIG or SQLITE_NOMEM, and hosts that handle
  // those codes see them.
  switch (error.kind()) {
    case ErrorKind::kTooBig: sqlite3_result_error_toobig(ctx); return;
    case ErrorKind::kOutOfMemory: sqlite3_result_error_nomem(ctx); return;
    default: break;
  }
  // A lock held past the busy timeout keeps SQLite's code, so that a host
  // retries it as it retries its own busy statements; everything else is a
  // failure of the function.
  const int code = error.kind() == ErrorKind::kBusy ? error.sqlite_code().value_or(SQLITE_BUSY)
                                                    : SQLITE_CONSTRAINT_FUNCTION;
  try {
    // The message first: sqlite3_result_error resets the code to
    // SQLITE_ERROR, while sqlite3_result_error_code keeps a message already
    // set.
    std::string text = error.chain_text();
    if (text.find('\0') == std::string::npos) sqlite3_result_error(ctx, text.c_str(), -1);
    sqlite3_result_error_code(ctx, code);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  }
}

void report_thrown(sqlite3_context* ctx) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (...) {
    try {
      report_error(ctx, Error::unwinding_panic());
    } catch (const std::bad_alloc&) {  // the message itself could not be made
      sqlite3_result_error_nomem(ctx);
    }
  }
}

namespace {
constexpr size_t kMaxResultBytes = std::numeric_limits<int>::max();  // 2147483647

void set_bytes(sqlite3_context* ctx, Bytes&& bytes, bool text) {
  const size_t n = bytes.size();
  if (text) {
    if (n == kMaxResultBytes) {
      sqlite3_result_error_code(ctx, SQLITE_MISUSE);
      return;
    }
    if (n > kMaxResultBytes) {
      sqlite3_result_error_toobig(ctx);
      return;
    }
    if (n == 0) {
      sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
      return;
    }
    sqlite3_result_text64(ctx, reinterpret_cast<const char*>(bytes.release()), n, sqlite3_free,
                          SQLITE_UTF8);
    return;
  }
  if (n > kMaxResultBytes) {
    sqlite3_result_error_toobig(ctx);
    return;
  }
  if (n == 0) {
    // An empty blob must stay a blob; a zero-length sqlite3_result_blob with a
    // null pointer would become NULL.
    sqlite3_result_zeroblob(ctx, 0);
    return;
  }
  sqlite3_result_blob64(ctx, bytes.release(), n, sqlite3_free);
}
}  // namespace

void set_result(sqlite3_context* ctx, Value&& value) {
  struct Visitor {
    sqlite3_context* ctx;
    void operator()(Null) const { sqlite3_result_null(ctx); }
    void operator()(int64_t v) const { sqlite3_result_int64(ctx, v); }
    void operator()(double v) const { sqlite3_result_double(ctx, v); }
    void operator()(Text& t) const { set_bytes(ctx, std::move(t.bytes), true); }
    void operator()(Blob& b) const { set_bytes(ctx, std::move(b.bytes), false); }
    void operator()(SameAsArgument a) const { sqlite3_result_value(ctx, a.value); }
  };
  std::visit(Visitor{ctx}, value);
}

void set_outcome(sqlite3_context* ctx, Result<Value>&& outcome) {
  if (outcome.ok()) {
    set_result(ctx, std::move(outcome).value());
  } else {
    report_error(ctx, outcome.error());
  }
}

}  // namespace rowpack

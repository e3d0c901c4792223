// One SQL function call as a handler sees it: typed argument accessors that
// produce the access layer's argument errors, the calling connection, and
// the call adapter that turns a handler's Result<Value> into SQLite's result.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"
#include "sqlite/api.h"
#include "sqlite/value.h"

namespace rowpack {

class Call {
 public:
  Call(sqlite3_context* ctx, int argc, sqlite3_value** argv)
      : ctx_(ctx), argc_(argc), argv_(argv) {}

  int argc() const { return argc_; }
  // SQLite storage class of argument `i` (SQLITE_INTEGER, ...).
  int type(int i) const { return sqlite3_value_type(argv_[i]); }
  sqlite3_value* raw(int i) const { return argv_[i]; }

  // Integer arguments within 32 bits: argument-type / integer-range errors.
  Result<int32_t> int32(int i) const;
  // Integer only: argument-type error otherwise.
  Result<int64_t> int64(int i) const;
  // Real only: argument-type error otherwise.
  Result<double> real(int i) const;
  // Integer or Real, as a double: argument-type error otherwise.
  Result<double> number(int i) const;
  // Integer only, non-zero is true: argument-type error otherwise.
  Result<bool> boolean(int i) const;
  // Text that is valid UTF-8: argument-type / conversion errors.
  Result<std::string_view> text(int i) const;
  // Bytes of a Text or Blob argument as SQLite holds them.
  std::span<const std::byte> bytes(int i) const;

  sqlite3* db() const { return sqlite3_context_db_handle(ctx_); }
  sqlite3_context* context() const { return ctx_; }

 private:
  sqlite3_context* ctx_;
  int argc_;
  sqlite3_value** argv_;
};

Error argument_type_error(int sqlite_type, int index);

// Sets the result code SQLITE_CONSTRAINT_FUNCTION and, when the chain text
// has no NUL byte, the chain text as message. An Error::too_big becomes
// sqlite3_result_error_toobig instead.
// An error whose SQLite code is SQLITE_NOMEM ends the statement as SQLite's
// own out-of-memory does.
void report_error(sqlite3_context* ctx, const Error& error) noexcept;
// Inside a catch block: what was thrown, as SQLite reports it. Out of memory
// is SQLITE_NOMEM; anything else is "unwinding panic".
void report_thrown(sqlite3_context* ctx) noexcept;
// Hands a handler's value to SQLite.
void set_result(sqlite3_context* ctx, Value&& value);
// A handler's outcome: the value through set_result, an error through
// report_error.
void set_outcome(sqlite3_context* ctx, Result<Value>&& outcome);

using ScalarHandler = Result<Value> (*)(Call&);

// The one place where a handler's outcome reaches SQLite. Nothing thrown by
// the handler crosses into SQLite (report_thrown).
template <ScalarHandler handler>
void scalar_adapter(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
  try {
    Call call(ctx, argc, argv);
    set_outcome(ctx, handler(call));
  } catch (...) {
    report_thrown(ctx);
  }
}

}  // namespace rowpack

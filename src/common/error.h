// Errors are values: a chain of messages, outermost first. Every layer may
// wrap an error in a short context phrase; the chain form renders the whole
// chain for SQLite, for the load error and for log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace rowpack {

// What a failure is, for code that acts on it: the call adapter reports
// each kind as SQLite reports its own, and callers retry or give up by kind.
// Messages are for people and may be reworded; kinds are what code decides on.
enum class ErrorKind {
  kFailed,       // the operation cannot do what it was asked (bad input, a refused statement)
  kTooBig,       // a result would exceed the connection's length limit (SQLITE_TOOBIG)
  kOutOfMemory,  // an allocation failed (SQLITE_NOMEM)
  kBusy,         // another connection held a lock past the busy timeout (SQLITE_BUSY)
  kPanic,        // "unwinding panic": a state the code cannot proceed from
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kFailed) : kind_(kind) {
    chain_.push_back(std::move(message));
  }

  // Wraps this error: `outer` becomes the message, the old chain its causes.
  // The kind and the SQLite code stay those of the innermost failure.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  // Adds a cause below the innermost message.
  Error caused_by(std::string inner) && {
    chain_.push_back(std::move(inner));
    return std::move(*this);
  }

  const std::string& message() const { return chain_.front(); }
  const std::vector<std::string>& chain() const { return chain_; }
  ErrorKind kind() const { return kind_; }

  // A result that would exceed the connection's length limit. The call
  // adapter reports it as SQLite's own too-big error instead of a function
  // error; the message is only for logs.
  static Error too_big(std::string message) {
    return Error(std::move(message), ErrorKind::kTooBig);
  }
  static Error out_of_memory(std::string message) {
    return Error(std::move(message), ErrorKind::kOutOfMemory);
  }

  // "unwinding panic": what anything thrown becomes before it could reach
  // SQLite, and the verdict on a state the code cannot proceed from.
  static Error unwinding_panic();

  // The SQLite result code (possibly extended) that the innermost failure
  // came back with, when it came from SQLite. Contexts keep it, so callers
  // can tell a refused statement from a connection in trouble. A code that
  // names a kind (busy, out of memory, too big) gives the error that kind.
  Error with_sqlite_code(int code) && {
    sqlite_code_ = code;
    if (kind_ == ErrorKind::kFailed) kind_ = kind_of_sqlite_code(code);
    return std::move(*this);
  }
  const std::optional<int>& sqlite_code() const { return sqlite_code_; }
  // The kind a (possibly extended) SQLite result code names: busy, out of
  // memory, otherwise a plain failure. A too-big statement keeps its message
  // (kTooBig is for results the extension itself refuses to make).
  static ErrorKind kind_of_sqlite_code(int code);

  // "{outer}\n\nCaused by:\n    {cause}" with one cause, or numbered
  // "    0: ", "    1: " ... lines with two or more.
  std::string chain_text() const;

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_;
  std::optional<int> sqlite_code_;
};

// Either a value or an Error. Deliberately small: just what the handlers need.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  // Lets a handler return a Blob or an int64_t where a Result<Value> is due.
  // The requires-clause keeps Result itself out, so copies and moves still
  // reach the copy and move constructors; clang-tidy 14 does not read
  // requires-clauses and reports the template as hiding them.
  template <typename U>
  requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Error> &&
           !std::is_same_v<std::decay_t<U>, Result> && std::is_convertible_v<U&&, T>)
      Result(U&& value)  // NOLINT(bugprone-forwarding-reference-overload)
      : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}         // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  const Error& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace rowpack

// Early return on error, optionally wrapping it in a context phrase.
#define ROWPACK_CONCAT_INNER(a, b) a##b
#define ROWPACK_CONCAT(a, b) ROWPACK_CONCAT_INNER(a, b)

#define ROWPACK_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return std::move(tmp).error();       \
  lhs = std::move(tmp).value()

// ROWPACK_ASSIGN_OR_RETURN(auto x, expr);  or  ROWPACK_ASSIGN_OR_RETURN(x, expr);
#define ROWPACK_ASSIGN_OR_RETURN(lhs, expr) \
  ROWPACK_ASSIGN_OR_RETURN_IMPL(ROWPACK_CONCAT(rowpack_result_, __COUNTER__), lhs, expr)

#define ROWPACK_ASSIGN_OR_RETURN_CTX_IMPL(tmp, lhs, expr, ctx) \
  auto tmp = (expr);                                           \
  if (!tmp.ok()) return std::move(tmp).error().context(ctx);   \
  lhs = std::move(tmp).value()

// Same, wrapping a failure in the context phrase `ctx`.
#define ROWPACK_ASSIGN_OR_RETURN_CTX(lhs, expr, ctx) \
  ROWPACK_ASSIGN_OR_RETURN_CTX_IMPL(ROWPACK_CONCAT(rowpack_result_, __COUNTER__), lhs, expr, ctx)

// For Status-returning expressions whose value is not needed.
#define ROWPACK_RETURN_IF_ERROR(expr)                                     \
  do {                                                                    \
    auto rowpack_status_ = (expr);                                        \
    if (!rowpack_status_.ok()) return std::move(rowpack_status_).error(); \
  } while (0)

#define ROWPACK_RETURN_IF_ERROR_CTX(expr, ctx)                                         \
  do {                                                                                 \
    auto rowpack_status_ = (expr);                                                     \
    if (!rowpack_status_.ok()) return std::move(rowpack_status_).error().context(ctx); \
  } while (0)

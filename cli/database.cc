/*
 * Locates the extension library that a Database loads when it opens, and gives the commands shared
 * helpers for lock advice, whole numbers read from query results and file sizes. A library that is
 * not found or text that is not a number ends in a Failure, while an unreadable file size falls
 * back to 0.
 */
#include "database.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace rowpack::cli {

namespace {

#if defined(_WIN32)
constexpr const char* kExtensionFile = "rowpack.dll";
#else
constexpr const char* kExtensionFile = "librowpack.so";
#endif

fs::path executable_dir() {
#if defined(_WIN32)
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  // A path too long for the buffer is cut and reported as MAX_PATH, so that counts as failure too;
  // "." then means the working directory.
  return n == 0 || n == MAX_PATH ? fs::path(".") : fs::path(self).parent_path();
#else
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path(".") : self.parent_path();
#endif
}

}  // namespace

std::string extension_path() {
  // An empty variable counts as unset. A set one is returned unchecked, so a wrong path only shows
  // when the library is loaded.
  if (const char* env = std::getenv("ROWPACK_EXTENSION"); env != nullptr && *env != '\0') {
    return env;
  }
  const fs::path dir = executable_dir();
  const fs::path candidates[] = {dir / kExtensionFile,
                                 dir / ROWPACK_LIBDIR_FROM_BINDIR / kExtensionFile};
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate.string();
  }
  throw Failure{std::string("cannot find the rowpack extension: no ") + kExtensionFile + " in " +
                candidates[0].parent_path().string() + " or " +
                candidates[1].parent_path().lexically_normal().string() +
                "; set ROWPACK_EXTENSION to the library's path"};
}

std::string busy_advice(const Options& o) {
  return " (another connection held the database for longer than --busy-timeout " +
         std::to_string(o.busy_timeout_ms) + " ms)";
}

int64_t to_int(const std::optional<std::string>& s) {
  if (!s || s->empty()) return 0;
  // All of it: a prefix would read '2024-01-01' as 2024.
  int64_t value = 0;
  const char* end = s->data() + s->size();
  const auto [stop, error] = std::from_chars(s->data(), end, value);
  // "12abc" stops at the "a" and "1.5" at the point, so both are refused, as is a number beyond 64
  // bits.
  if (error != std::errc() || stop != end) throw Failure{"not a whole number: " + sql_string(*s)};
  return value;
}

uintmax_t file_size(const std::string& path) {
  std::error_code ec;
  uintmax_t n = fs::file_size(path, ec);
  // A caller cannot tell an empty file from an unreadable one: both give 0.
  return ec ? 0 : n;
}

}  // namespace rowpack::cli

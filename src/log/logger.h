// Process-wide logging to standard error, configured by ROWPACK_LOG.
// A record above the process maximum level costs one comparison: the
// ROWPACK_LOG_* macros test it before formatting anything.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string_view>
#include <utility>

namespace rowpack::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kCreateExtension = "rowpack::create_extension";
inline constexpr std::string_view kDictManagement = "rowpack::dict_management";
inline constexpr std::string_view kDictTraining = "rowpack::dict_training";
inline constexpr std::string_view kTransparent = "rowpack::transparent";

// Highest level any directive of the installed filter admits (Off until a
// logger is installed).
extern std::atomic<int> g_max_level;

inline bool enabled(Level level) {
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Installs the process logger from ROWPACK_LOG on the first call; later calls
// parse nothing that changes the installed logger. Never fails.
void start_logging();

// Applies the installed filter and writes one line. Callers check enabled()
// first (the macros below do).
void write(Level level, std::string_view target, std::string_view message);

// Formats and writes one line. A line that cannot be made (out of memory)
// is lost; the caller's work goes on, so logging is safe on error paths and
// in destructors.
template <typename... Args>
void write_formatted(Level level, std::string_view target, fmt::format_string<Args...> format,
                     Args&&... args) noexcept {
  try {
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
  }
}

}  // namespace rowpack::log

#define ROWPACK_LOG_AT(level, target, ...)                         \
  do {                                                             \
    if (::rowpack::log::enabled(level))                            \
      ::rowpack::log::write_formatted(level, target, __VA_ARGS__); \
  } while (0)

#define ROWPACK_ERROR(target, ...) ROWPACK_LOG_AT(::rowpack::log::Level::Error, target, __VA_ARGS__)
#define ROWPACK_WARN(target, ...) ROWPACK_LOG_AT(::rowpack::log::Level::Warn, target, __VA_ARGS__)
#define ROWPACK_INFO(target, ...) ROWPACK_LOG_AT(::rowpack::log::Level::Info, target, __VA_ARGS__)
#define ROWPACK_DEBUG(target, ...) ROWPACK_LOG_AT(::rowpack::log::Level::Debug, target, __VA_ARGS__)
#define ROWPACK_TRACE(target, ...) ROWPACK_LOG_AT(::rowpack::log::Level::Trace, target, __VA_ARGS__)

// The process logger: installed by the first load, kept by every later one,
// shared by all threads and connections.
#include "log/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/utf8.h"
#include "log/filter.h"
#include "log/line_format.h"

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

namespace rowpack::log {

std::atomic<int> g_max_level{static_cast<int>(Level::Off)};

namespace {

constexpr const char* kSpecVariable = "ROWPACK_LOG";
constexpr const char* kDefaultSpec = "INFO";
// Write style: "always" colours the level names, "never" does not, anything
// else colours them only when standard error is a terminal.
constexpr const char* kStyleVariable = "ROWPACK_LOG_STYLE";

struct Logger {
  Filter filter;
  bool colour;
};

enum InstallState : int { kNotInstalled, kInstalling, kInstalled };

std::atomic<int> g_state{kNotInstalled};
// Written once while g_state is kInstalling, read only after kInstalled has
// been seen with acquire order.
const Logger* g_logger = nullptr;

// SQLite unloads the library when the last connection that loaded it closes,
// and a later load installs a fresh logger: the old one must go with the
// library, or every such cycle would leak it. Logging stops first, so a
// straggling call finds no logger rather than a freed one.
struct LoggerOwner {
  std::unique_ptr<const Logger> logger;
  ~LoggerOwner() {
    g_max_level.store(0, std::memory_order_relaxed);
    g_state.store(kNotInstalled, std::memory_order_release);
  }
};
LoggerOwner g_logger_owner;

// One write, so that lines of different threads never interleave. Failures
// are ignored: logging must not change what a call does.
void write_stderr(std::string_view bytes) {
  if (bytes.empty()) return;
#if defined(_WIN32)
  (void)_write(2, bytes.data(), static_cast<unsigned>(bytes.size()));
#else
  while (::write(2, bytes.data(), bytes.size()) < 0 && errno == EINTR) {
  }
#endif
}

bool stderr_is_terminal() {
#if defined(_WIN32)
  return _isatty(2) != 0;
#else
  return isatty(2) != 0;
#endif
}

void set_variable(const char* name, const char* value) {
#if defined(_WIN32)
  (void)_putenv_s(name, value);
#else
  (void)setenv(name, value, 1);
#endif
}

// The filter text in effect for this load. A missing or non-UTF-8 value is
// replaced in the environment, so child processes of the host see the same
// setting; if the environment refuses it, the default applies anyway.
std::string read_spec() {
  const char* value = std::getenv(kSpecVariable);
  if (value != nullptr && !utf8_error(value)) return value;
  set_variable(kSpecVariable, kDefaultSpec);
  return kDefaultSpec;
}

bool colour_wanted() {
  const char* style = std::getenv(kStyleVariable);
  std::string_view s = style != nullptr ? style : "";
  if (s == "always") return true;
  if (s == "never") return false;
  return stderr_is_terminal();
}

void install(std::unique_ptr<const Logger> logger) {
  int expected = kNotInstalled;
  if (!g_state.compare_exchange_strong(expected, kInstalling, std::memory_order_acquire)) {
    // Someone else won. If they are still at it, wait, so that logging is
    // in place when this load goes on; our own logger is simply dropped.
    while (g_state.load(std::memory_order_acquire) == kInstalling) std::this_thread::yield();
    return;
  }
  Level max_level = logger->filter.max_level();
  g_logger = logger.get();
  g_logger_owner.logger = std::move(logger);
  // Before the release store: a start that waited must find the level set
  // once it sees kInstalled, or its own first line would be skipped.
  g_max_level.store(static_cast<int>(max_level), std::memory_order_relaxed);
  g_state.store(kInstalled, std::memory_order_release);
}

}  // namespace

void start_logging() {
  try {
    ParsedFilter parsed = parse_filter(read_spec());
    std::string warnings;
    for (const std::string& w : parsed.warnings) warnings += w;
    write_stderr(warnings);
    install(std::make_unique<const Logger>(Logger{std::move(parsed.filter), colour_wanted()}));
  } catch (...) {
    // Out of memory while setting up: carry on without a logger.
  }
}

void write(Level level, std::string_view target, std::string_view message) {
  if (g_state.load(std::memory_order_acquire) != kInstalled) return;
  try {
    if (!g_logger->filter.admits(level, target, message)) return;
    write_stderr(
        format_line(std::chrono::system_clock::now(), level, target, message, g_logger->colour));
  } catch (...) {
    // A line that cannot be built is lost; the caller's result is not.
  }
}

}  // namespace rowpack::log

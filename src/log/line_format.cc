/*
 * Builds the text of one log line from values the caller passes in, with no state kept between
 * calls. format_line puts together the time from rfc3339_utc_seconds, the padded level name, the
 * target and the message, adding terminal colour codes on request.
 */
#include "log/line_format.h"

#include <fmt/format.h>

#include <ctime>

namespace rowpack::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
// Dims only the bracket: the reset comes right after it, so the time and target keep the normal
// look.
constexpr std::string_view kOpenBracket = "\x1b[2m[\x1b[0m";
constexpr std::string_view kCloseBracket = "\x1b[2m]\x1b[0m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[1;31m";  // bold red
    case Level::Warn: return "\x1b[33m";     // yellow
    case Level::Info: return "\x1b[32m";     // green
    case Level::Debug: return "\x1b[34m";    // blue
    case Level::Trace: return "\x1b[36m";    // cyan
    case Level::Off: break;
  }
  return "";
}

std::tm utc_calendar(std::time_t seconds) {
  std::tm out{};
#if defined(_WIN32)
  // Both variants fill the caller's struct instead of a shared one, so threads can format at once;
  // their arguments come in opposite order.
  gmtime_s(&out, &seconds);
#else
  gmtime_r(&seconds, &out);
#endif
  return out;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point time) {
  // Floor, not truncation toward zero, so instants before 1970 keep their
  // own second.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  std::tm t = utc_calendar(static_cast<std::time_t>(seconds.time_since_epoch().count()));
  // tm counts years from 1900 and months from 0: 124 and 4 print as 2024-05.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour) {
  std::string line;
  // A plain line needs 31 characters besides target and message; colour codes or line breaks may
  // make the string grow.
  line.reserve(40 + target.size() + message.size());
  line += colour ? kOpenBracket : "[";
  line += rfc3339_utc_seconds(time);
  line += ' ';
  if (colour) line += level_colour(level);
  line += fmt::format("{:<5}", level_name(level));
  if (colour) line += kReset;
  line += ' ';
  line += target;
  line += colour ? kCloseBracket : "]";
  line += ' ';
  for (char c : message) {
    line += c;
    if (c == '\n') line += "    ";
  }
  line += '\n';
  return line;
}

}  // namespace rowpack::log

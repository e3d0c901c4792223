// The text of one log line. Pure: the caller supplies the time, so the
// format can be checked against a fixed clock.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace rowpack::log {

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; "OFF" for Off.
std::string_view level_name(Level level);

// "2024-05-01T12:00:00Z": UTC, whole seconds (the fraction is dropped).
std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point time);

// "[{time} {LEVEL padded to 5} {target}] {message}\n", where every line
// break inside the message is followed by 4 spaces so continuation lines
// stand out. With `colour`, the level name is coloured by level and the
// brackets are dimmed; the visible text stays the same.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message, bool colour);

}  // namespace rowpack::log

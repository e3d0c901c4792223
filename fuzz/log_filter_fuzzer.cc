// The ROWPACK_LOG filter parser on arbitrary text, and the filter it
// builds applied to a few records. Parsing never fails: there is always at
// least one directive, and every warning is one whole line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "log/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view spec(reinterpret_cast<const char*>(data), size);
  rowpack::log::ParsedFilter parsed = rowpack::log::parse_filter(spec);
  if (parsed.filter.directives().empty()) {
    std::fprintf(stderr, "no directive\n");
    std::abort();
  }
  for (const std::string& w : parsed.warnings) {
    if (w.empty() || w.back() != '\n') {
      std::fprintf(stderr, "warning is not a line: %s\n", w.c_str());
      std::abort();
    }
  }
  using rowpack::log::Level;
  const Level max = parsed.filter.max_level();
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    for (std::string_view target :
         {rowpack::log::kCreateExtension, rowpack::log::kTransparent, std::string_view("")}) {
      const bool admitted = parsed.filter.admits(level, target, spec);
      if (admitted && static_cast<int>(level) > static_cast<int>(max)) {
        std::fprintf(stderr, "admitted above the maximum level\n");
        std::abort();
      }
    }
  }
  return 0;
}

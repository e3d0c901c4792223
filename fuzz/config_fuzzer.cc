// The configuration JSON reader on arbitrary text. It must answer with a
// record or an error; every error names the position of the problem.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "rules/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  auto parsed = rowpack::parse_config(json);
  if (!parsed.ok()) {
    const std::string text = parsed.error().chain_text();
    if (text.find(" at line ") == std::string::npos) {
      std::fprintf(stderr, "error without a position: %s\n", text.c_str());
      std::abort();
    }
  }
  return 0;
}

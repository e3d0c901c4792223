#include "common/error.h"

#include <fmt/format.h>

#include "common/fixed_texts.h"

namespace rowpack {

Error Error::unwinding_panic() {
  return Error(std::string(fixed_texts::kUnwindingPanic), ErrorKind::kPanic);
}

// The primary codes, as sqlite3.h numbers them; common/ stands below the
// SQLite layer and does not include its header.
ErrorKind Error::kind_of_sqlite_code(int code) {
  constexpr int kBusy = 5;   // SQLITE_BUSY
  constexpr int kNoMem = 7;  // SQLITE_NOMEM
  switch (code & 0xff) {
    case kBusy: return ErrorKind::kBusy;
    case kNoMem: return ErrorKind::kOutOfMemory;
    default: return ErrorKind::kFailed;
  }
}

std::string Error::chain_text() const {
  std::string out = chain_.front();
  const size_t causes = chain_.size() - 1;
  if (causes == 0) return out;
  out += "\n\nCaused by:";
  const bool numbered = causes >= 2;
  for (size_t i = 0; i < causes; ++i) {
    std::string_view msg = chain_[i + 1];
    out += '\n';
    if (numbered) {
      out += fmt::format("{:>5}: ", i);
    } else {
      out += "    ";
    }
    // Continuation lines line up under the first line's text.
    size_t pos = 0;
    for (;;) {
      size_t nl = msg.find('\n', pos);
      out.append(msg.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
      if (nl == std::string_view::npos) break;
      out += '\n';
      out += numbered ? "       " : "    ";
      pos = nl + 1;
    }
  }
  return out;
}

}  // namespace rowpack

#include "sqlite/routine_table.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstring>
#include <mutex>

#include "common/fixed_texts.h"

namespace {
// Zero-initialised: until a host hands over its entries, every entry is null.
sqlite3_api_routines g_routines{};
}  // namespace

// The name the sqlite3ext.h macros dereference.
const sqlite3_api_routines* sqlite3_api = &g_routines;

namespace rowpack {

namespace {
// A host passes a table with the entries of its own version only. The
// oldest host we accept, 3.49.1, ends its table with set_clientdata, so
// nothing past that entry may be read.
constexpr size_t kHostTableBytes =
    offsetof(sqlite3_api_routines, set_clientdata) + sizeof(g_routines.set_clientdata);
constexpr size_t kSlot = sizeof(void*);
static_assert(kHostTableBytes % kSlot == 0);

// Other threads call through the table while a later load binds it again,
// with the same entries. So an entry is written only when it changes (in
// practice: at the first load), and loads bind one at a time; a load never
// writes a slot that a running call may be reading.
std::mutex g_binding;

void store_if_changed(unsigned char* slot, const unsigned char* from) {
  void* entry = nullptr;
  void* current = nullptr;
  std::memcpy(&entry, from, kSlot);
  std::memcpy(&current, slot, kSlot);
  if (current != entry) std::memcpy(slot, &entry, kSlot);
}
}  // namespace

std::optional<std::string> other_library_message(const sqlite3_api_routines* host) {
  std::lock_guard lock(g_binding);
  // Such a host gives other entries for the calls every SQLite has; a host
  // that leaves them null (a partial table) is the library bound already.
  const bool other_library =
      (host->prepare_v2 != nullptr && g_routines.prepare_v2 != nullptr &&
       host->prepare_v2 != g_routines.prepare_v2) ||
      (host->step != nullptr && g_routines.step != nullptr && host->step != g_routines.step);
  if (!other_library) return std::nullopt;
  return fmt::format(
      "rowpack is loaded into another SQLite library of this process already (SQLite {}): it "
      "serves one SQLite library per process, the one that loaded it first",
      g_routines.libversion != nullptr ? g_routines.libversion() : "of another version");
}

std::optional<std::string> bind_routine_table(const sqlite3_api_routines* host) {
  // The allocator comes first, so that a binding message can be allocated
  // even when the checks below fail.
  std::lock_guard lock(g_binding);
  if (host->malloc != nullptr) {
    store_if_changed(reinterpret_cast<unsigned char*>(&g_routines.malloc),
                     reinterpret_cast<const unsigned char*>(&host->malloc));
  }
  if (host->libversion_number == nullptr) return "Some sqlite3_api_routines fields are null";
  int running = host->libversion_number();
  if (running < kRequiredSqliteVersion) {
    return fmt::format("{}: {} < {}", fixed_texts::kVersionMismatch, running,
                       kRequiredSqliteVersion);
  }
  // Entries are all pointer-sized; copy slot by slot, keeping an earlier
  // load's entry where this host leaves one null.
  auto* dst = reinterpret_cast<unsigned char*>(&g_routines);
  const auto* src = reinterpret_cast<const unsigned char*>(host);
  for (size_t off = 0; off < kHostTableBytes; off += kSlot) {
    void* entry = nullptr;
    std::memcpy(&entry, src + off, kSlot);
    if (entry != nullptr) store_if_changed(dst + off, src + off);
  }
  return std::nullopt;
}

}  // namespace rowpack

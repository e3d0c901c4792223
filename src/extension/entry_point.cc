// The one exported symbol. SQLite derives its name from the library's file
// name, so the library must be called librowpack.so / rowpack.dll.
#include <cstring>
#include <new>
#include <string>

#include "common/error.h"
#include "dictionaries/dict_cache.h"
#include "extension/register_functions.h"
#include "log/logger.h"
#include "sqlite/api.h"
#include "sqlite/routine_table.h"

#if defined(_WIN32)
#define ROWPACK_EXPORT extern "C" __declspec(dllexport)
#else
#define ROWPACK_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// Hands `message` to SQLite in memory it can free, without NUL bytes inside:
// allocated by `allocate`, the host's own allocator where it is not the one
// bound.
void store_message(char** out, std::string message, void* (*allocate)(int) = nullptr) {
  if (allocate == nullptr) allocate = sqlite3_malloc;
  if (out == nullptr || allocate == nullptr) return;
  std::erase(message, '\0');
  auto* copy = static_cast<char*>(allocate(static_cast<int>(message.size() + 1)));
  if (copy == nullptr) return;  // nothing better to report than the code
  std::memcpy(copy, message.c_str(), message.size() + 1);
  *out = copy;
}

rowpack::Status initialize(sqlite3* db) {
  rowpack::log::start_logging();
  rowpack::invalidate_dict_caches();
  return rowpack::register_functions(db);
}

}  // namespace

ROWPACK_EXPORT int sqlite3_rowpack_init(sqlite3* db, char** error_message,
                                        const sqlite3_api_routines* api) noexcept {
  if (api == nullptr) return SQLITE_ERROR;
  try {
    // Before anything is bound: the host frees the message with its own
    // allocator.
    if (auto other = rowpack::other_library_message(api)) {
      store_message(error_message, *other, api->malloc);
      return SQLITE_ERROR;
    }
    if (auto binding_error = rowpack::bind_routine_table(api)) {
      store_message(error_message, *binding_error);
      return SQLITE_ERROR;
    }
    // Later steps call through these; a host that never supplied them cannot
    // be served.
    if (sqlite3_create_function_v2 == nullptr || sqlite3_errmsg == nullptr) {
      store_message(error_message, "Some sqlite3_api_routines fields are null");
      return SQLITE_ERROR;
    }
    rowpack::Status status = initialize(db);
    if (status.ok()) {
      ROWPACK_INFO(rowpack::log::kCreateExtension, "[rowpack] initialized");
      return SQLITE_OK;
    }
    std::string text = status.error().chain_text();
    ROWPACK_ERROR(rowpack::log::kCreateExtension, "[rowpack] init error: {}", text);
    store_message(error_message, std::move(text));
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  } catch (...) {
    try {
      store_message(error_message, rowpack::Error::unwinding_panic().message());
    } catch (const std::bad_alloc&) {
      return SQLITE_NOMEM;
    }
  }
  return SQLITE_ERROR;
}

// TEMPORARY development scaffold: weak stand-ins so the library links while
// subsystems are being written. Removed before the work is finished.
#include "basic/compress.h"
#include "basic/decompress.h"
#include "create_extension/log.h"
#include "dict_management/dict_cache.h"
#include "dict_training/train_dict.h"
#include "transparent/enable_transparent.h"
#include "transparent/incremental_maintenance.h"

// A weak definition yields to an ordinary one of the same symbol at link time, without a
// duplicate-definition error, so a finished subsystem takes over once it is linked in.
#define WEAK __attribute__((weak))
namespace rowpack {
namespace {
// Fails with the default kind, `kFailed`, and never looks at its arguments.
Result<Value> pending(Call&) { return Error("not built yet"); }
}  // namespace
WEAK Result<Value> zstd_compress(Call& c) { return pending(c); }
WEAK Result<Value> zstd_compress_col(Call& c) { return pending(c); }
WEAK Result<Value> zstd_decompress(Call& c) { return pending(c); }
WEAK Result<Value> zstd_decompress_col(Call& c) { return pending(c); }
WEAK Result<Value> zstd_enable_transparent(Call& c) { return pending(c); }
WEAK Result<Value> zstd_incremental_maintenance(Call& c) { return pending(c); }
// Aggregate callbacks return nothing, so the error goes through the context; -1 has SQLite measure
// the message up to its terminating zero.
WEAK void train_dict_step(sqlite3_context* ctx, int, sqlite3_value**) noexcept {
  sqlite3_result_error(ctx, "not built yet", -1);
}
// SQLite calls the final function even when no row reached the step, so an empty input fails too.
WEAK void train_dict_final(sqlite3_context* ctx) noexcept {
  sqlite3_result_error(ctx, "not built yet", -1);
}
WEAK void invalidate_dict_caches() {}
}  // namespace rowpack
namespace rowpack::log {
WEAK void start_logging() {}
WEAK void write(Level, std::string_view, std::string_view) {}
}  // namespace rowpack::log
namespace rowpack::log {
WEAK std::atomic<int> g_max_level{0};
}

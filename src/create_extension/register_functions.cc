/*
 * Registers the SQL functions on one connection, from two tables of scalars with the two training
 * aggregates between them. Each entry becomes one `sqlite3_create_function_v2` call, and the first
 * refusal is returned at once; registrations made before it are not undone here.
 */
#include "create_extension/register_functions.h"

#include <cstdint>
#include <memory>

#include "basic/compress.h"
#include "basic/decompress.h"
#include "dict_training/train_dict.h"
#include "sqlite/call.h"
#include "sqlite/statement.h"
#include "transparent/enable_transparent.h"
#include "transparent/incremental_maintenance.h"

namespace rowpack {

namespace {

// SQLite may reuse a result for equal arguments and accepts these functions where it demands
// determinism, such as in index expressions, so equal input must keep giving equal output.
constexpr int kDeterministic = SQLITE_UTF8 | SQLITE_DETERMINISTIC;  // 0x801
// SQLite refuses these functions inside views, triggers and other schema expressions; they run
// only from top-level SQL.
constexpr int kDirectOnly = SQLITE_UTF8 | SQLITE_DIRECTONLY;        // 0x80001

// Scalar functions carry no state; SQLite only needs a non-null marker.
char g_scalar_marker = 0;
void destroy_nothing(void*) {}
// The temporary `unique_ptr` takes the flag back and deletes it at the end of the statement,
// matching the `make_unique` in `register_aggregate`.
void destroy_save_flag(void* p) { std::unique_ptr<uint8_t>(static_cast<uint8_t*>(p)); }

struct ScalarRegistration {
  const char* name;
  int args;
  int flags;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
};

// Every scalar shares the one static marker, so its destroy callback must free nothing, however
// often SQLite calls it.
Status register_scalar(sqlite3* db, const ScalarRegistration& r) {
  int rc = sqlite3_create_function_v2(db, r.name, r.args, r.flags, &g_scalar_marker, r.fn, nullptr,
                                      nullptr, destroy_nothing);
  if (rc != SQLITE_OK) return sqlite_error(db, rc);
  return ok_status();
}

// Both aggregates run the same step and final functions; `save` is what sets them apart. Each
// registration allocates its own flag, because each one's destroy callback frees it.
Status register_aggregate(sqlite3* db, const char* name, int args, uint8_t save) {
  // SQLite owns the flag from here on and frees it through the destroy
  // callback, also when the registration itself is refused.
  auto* flag = std::make_unique<uint8_t>(save).release();
  int rc = sqlite3_create_function_v2(db, name, args, kDirectOnly, flag, nullptr, train_dict_step,
                                      train_dict_final, destroy_save_flag);
  if (rc != SQLITE_OK) return sqlite_error(db, rc);
  return ok_status();
}

}  // namespace

Status register_functions(sqlite3* db) {
  // SQLite tells functions apart by name and argument count, so each accepted count needs its own
  // row, and a call with any other count is rejected before it reaches a handler.
  static constexpr ScalarRegistration kBefore[] = {
      {"zstd_compress", 1, kDeterministic, scalar_adapter<zstd_compress>},
      {"zstd_compress", 2, kDeterministic, scalar_adapter<zstd_compress>},
      {"zstd_compress", 3, kDeterministic, scalar_adapter<zstd_compress>},
      {"zstd_compress", 4, kDeterministic, scalar_adapter<zstd_compress>},
      {"zstd_compress_col", 4, kDeterministic, scalar_adapter<zstd_compress_col>},
      {"zstd_decompress", 2, kDeterministic, scalar_adapter<zstd_decompress>},
      {"zstd_decompress", 3, kDeterministic, scalar_adapter<zstd_decompress>},
      {"zstd_decompress", 4, kDeterministic, scalar_adapter<zstd_decompress>},
      {"zstd_decompress_col", 4, kDeterministic, scalar_adapter<zstd_decompress_col>},
      {"zstd_decompress_col", 7, kDeterministic, scalar_adapter<zstd_decompress_view_col>},
  };
  static constexpr ScalarRegistration kAfter[] = {
      {"zstd_enable_transparent", 1, kDirectOnly, scalar_adapter<zstd_enable_transparent>},
      {"zstd_incremental_maintenance", 2, kDirectOnly,
       scalar_adapter<zstd_incremental_maintenance>},
  };
  for (const auto& r : kBefore) ROWPACK_RETURN_IF_ERROR(register_scalar(db, r));
  ROWPACK_RETURN_IF_ERROR(register_aggregate(db, "zstd_train_dict", 3, 0));
  ROWPACK_RETURN_IF_ERROR(register_aggregate(db, "zstd_train_dict_and_save", 4, 1));
  for (const auto& r : kAfter) ROWPACK_RETURN_IF_ERROR(register_scalar(db, r));
  return ok_status();
}

}  // namespace rowpack

#include "extension/register_functions.h"

#include "codec/compress.h"
#include "codec/decompress.h"
#include "dict_training/train_dict.h"
#include "dictionaries/dict_use.h"
#include "log/logger.h"
#include "maintenance/incremental_maintenance.h"
#include "schema/alter_transparent.h"
#include "schema/backing_table_guard.h"
#include "schema/disable_transparent.h"
#include "schema/enable_transparent.h"
#include "schema/write_reports.h"
#include "sqlite/call.h"
#include "sqlite/statement.h"

namespace rowpack {

namespace {

constexpr int kDeterministic = SQLITE_UTF8 | SQLITE_DETERMINISTIC;  // 0x801
constexpr int kDirectOnly = SQLITE_UTF8 | SQLITE_DIRECTONLY;        // 0x80001
// Called by the view's triggers: neither deterministic nor direct-only.
constexpr int kFromTriggers = SQLITE_UTF8;

// Functions without state of their own get this non-null marker.
char g_marker = 0;
void destroy_nothing(void*) {}

// A scalar function has `fn`, an aggregate `step` and `final`.
struct Registration {
  const char* name;
  int args;
  int flags;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
  AggregateCallbacks aggregate;
  void* user_data = &g_marker;
};

constexpr Registration scalar(const char* name, int args, int flags,
                              void (*fn)(sqlite3_context*, int, sqlite3_value**)) {
  return {name, args, flags, fn, {}};
}

constexpr Registration aggregate(const char* name, int args, const AggregateCallbacks& callbacks) {
  return {name, args, kDirectOnly, nullptr, callbacks};
}

Status register_function(sqlite3* db, const Registration& r) {
  int rc = sqlite3_create_function_v2(db, r.name, r.args, r.flags, r.user_data, r.fn,
                                      r.aggregate.step, r.aggregate.final, destroy_nothing);
  if (rc != SQLITE_OK) return sqlite_error(db, rc);
  return ok_status();
}

}  // namespace

Status register_functions(sqlite3* db) {
  ROWPACK_ASSIGN_OR_RETURN(WriteReports * reports, start_write_reports(db));
  // Loading never fails for it: a database busy at this moment loses only
  // the message a read gets once a backing table is gone.
  if (auto guarded = guard_backing_tables(db); !guarded.ok()) {
    ROWPACK_DEBUG(log::kCreateExtension, "backing tables not guarded: {}",
                  guarded.error().chain_text());
  }
  Registration report_write =
      scalar("zstd_report_write", 2, kFromTriggers, scalar_adapter<zstd_report_write>);
  report_write.user_data = reports;
  Registration write_reports =
      scalar("zstd_write_reports", 1, kDirectOnly, scalar_adapter<zstd_write_reports>);
  write_reports.user_data = reports;
  const Registration registrations[] = {
      scalar("zstd_compress", 1, kDeterministic, scalar_adapter<zstd_compress>),
      scalar("zstd_compress", 2, kDeterministic, scalar_adapter<zstd_compress>),
      scalar("zstd_compress", 3, kDeterministic, scalar_adapter<zstd_compress>),
      scalar("zstd_compress", 4, kDeterministic, scalar_adapter<zstd_compress>),
      scalar("zstd_compress_col", 4, kDeterministic, scalar_adapter<zstd_compress_col>),
      scalar("zstd_decompress", 2, kDeterministic, scalar_adapter<zstd_decompress>),
      scalar("zstd_decompress", 3, kDeterministic, scalar_adapter<zstd_decompress>),
      scalar("zstd_decompress", 4, kDeterministic, scalar_adapter<zstd_decompress>),
      scalar("zstd_decompress_col", 4, kDeterministic, scalar_adapter<zstd_decompress_col>),
      scalar("zstd_decompress_col", 7, kDeterministic, scalar_adapter<zstd_decompress_view_col>),
      aggregate("zstd_train_dict", 3, kTrainDict),
      aggregate("zstd_train_dict_and_save", 4, kTrainDictAndSave),
      // With the trainer's thread count, for maintenance on several threads.
      aggregate("zstd_train_dict_and_save", 5, kTrainDictAndSave),
      scalar("zstd_enable_transparent", 1, kDirectOnly, scalar_adapter<zstd_enable_transparent>),
      scalar("zstd_incremental_maintenance", 2, kDirectOnly,
             scalar_adapter<zstd_incremental_maintenance>),
      // With the number of threads that compress.
      scalar("zstd_incremental_maintenance", 3, kDirectOnly,
             scalar_adapter<zstd_incremental_maintenance>),
      // Training apart from maintenance, outside the write lock.
      scalar("zstd_collect_training_samples", 0, kDirectOnly,
             scalar_adapter<zstd_collect_training_samples>),
      scalar("zstd_train_collected_samples", 0, kDirectOnly,
             scalar_adapter<zstd_train_collected_samples>),
      scalar("zstd_train_collected_samples", 1, kDirectOnly,
             scalar_adapter<zstd_train_collected_samples>),
      // Rows of a group's earlier dictionaries, with its current one; with a
      // gain for columns that set none, and the number of threads.
      scalar("zstd_recompress_old_rows", 2, kDirectOnly, scalar_adapter<zstd_recompress_old_rows>),
      scalar("zstd_recompress_old_rows", 3, kDirectOnly, scalar_adapter<zstd_recompress_old_rows>),
      scalar("zstd_recompress_old_rows", 4, kDirectOnly, scalar_adapter<zstd_recompress_old_rows>),
      // Leaving compression, beside the functions that enter it.
      scalar("zstd_disable_transparent", 2, kDirectOnly, scalar_adapter<zstd_disable_transparent>),
      scalar("zstd_refresh_transparent", 1, kDirectOnly, scalar_adapter<zstd_refresh_transparent>),
      // A schema change written for the plain table.
      scalar("zstd_alter_transparent", 2, kDirectOnly, scalar_adapter<zstd_alter_transparent>),
      // With a flag for a dry run, which returns the statements instead.
      scalar("zstd_alter_transparent", 3, kDirectOnly, scalar_adapter<zstd_alter_transparent>),
      // The guard of _zstd_dicts, and the clean-ups it stands behind.
      scalar("zstd_dict_in_use", 1, kFromTriggers, scalar_adapter<zstd_dict_in_use>),
      scalar("zstd_delete_unused_dicts", 0, kDirectOnly, scalar_adapter<zstd_delete_unused_dicts>),
      // One dictionary by id, whoever saved it, unless a compressed value uses it.
      scalar("zstd_delete_dict", 1, kDirectOnly, scalar_adapter<zstd_delete_dict>),
      // What a write through a compressed table's view reports back.
      report_write,
      write_reports,
  };
  for (const Registration& r : registrations) ROWPACK_RETURN_IF_ERROR(register_function(db, r));
  return ok_status();
}

}  // namespace rowpack

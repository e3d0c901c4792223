#pragma once

#include <cstddef>
#include <cstdint>

#include "sqlite/api.h"
#include "sqlite/call.h"

namespace rowpack {

struct MaintenanceRequest {
  double time_limit_secs = 0;
  float target_load = 1;
  unsigned threads = 1;  // the calling thread included; at least 1
  // Pending rows a call lists by group at most (8 bytes each), so that
  // training reads a group's own rows; a group not wholly listed is read by
  // scanning all pending rows.
  size_t max_listed_rows = size_t{1} << 22;
};

// One maintenance call on `db`: true when the time limit stopped it with
// work left, false when every configuration has been worked through.
Result<bool> run_incremental_maintenance(sqlite3* db, const MaintenanceRequest& request);

// Compresses the rows that use a group's earlier dictionary again with its
// current one, column by column, where a sample of them shrinks by at least
// the column's recompress_min_gain, or `default_min_gain` for columns that
// set none (0 or less: those columns are left alone). Paced and
// time-limited as maintenance is; true when the time limit stopped it.
Result<bool> run_recompression(sqlite3* db, const MaintenanceRequest& request,
                               float default_min_gain);

// zstd_recompress_old_rows(time_limit, target_load [, default_min_gain
//   [, threads]]) -> 0 done, 1 more work.
Result<Value> zstd_recompress_old_rows(Call& call);

// zstd_incremental_maintenance(time_limit, target_load [, threads])
//   -> 0 done, 1 more work. threads: NULL or 1 the calling thread alone, 0
//   one per core; more compress (and train) on helper threads.
Result<Value> zstd_incremental_maintenance(Call& call);

// Training apart from the write lock. zstd_collect_training_samples()
// copies the samples of every group that maintenance would train a
// dictionary for into the connection's temp database (a short read; the
// number of groups). zstd_train_collected_samples([threads]) trains them,
// reading only the temp database, and saves each dictionary, which is the
// only moment it writes to the database: run in autocommit mode, neither
// holds the write lock while it trains. The number of dictionaries saved.
Result<Value> zstd_collect_training_samples(Call& call);
Result<Value> zstd_train_collected_samples(Call& call);
// Their work, by connection: the groups collected, the dictionaries saved.
Result<int64_t> collect_training_samples(sqlite3* db);
Result<int64_t> train_collected_samples(sqlite3* db, unsigned threads);

}  // namespace rowpack

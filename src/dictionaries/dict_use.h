// Which dictionaries compressed values still use. A value names its
// dictionary by id in a dictionary-id column (one that references
// _zstd_dicts), and deleting that row would leave the value unreadable for
// good, so the table's guard asks here before any delete.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "sqlite/api.h"
#include "sqlite/call.h"
#include "sqlite/value.h"

namespace rowpack {

// Whether a dictionary-id column of any table, in any database of the
// connection, holds `id`. Asking every database errs on the side of keeping
// a dictionary: ids are per file, and a copy attached beside its original
// holds the same ones.
Result<bool> dict_in_use(sqlite3* db, int64_t id);

// Deletes the dictionaries of the main database that no value uses (the
// placeholder row -1 stays); the number deleted.
Result<int64_t> delete_unused_dicts(sqlite3* db);

// zstd_dict_in_use(id): 1 or 0. Called by the guard trigger.
Result<Value> zstd_dict_in_use(Call& call);
// zstd_delete_unused_dicts(): the number of dictionaries deleted.
Result<Value> zstd_delete_unused_dicts(Call& call);

}  // namespace rowpack

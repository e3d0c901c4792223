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

// Deletes the dictionaries of the main database that maintenance made for
// a group (maintenance_dicts.h) and no value uses, with the group rows that
// name them; the number deleted. Never one that an application saved for
// the value functions: the values it compressed with one are in tables of
// its own, where nothing names the dictionary.
Result<int64_t> delete_unused_dicts(sqlite3* db);
// Deletes dictionary `id` of the main database, whoever saved it, unless
// the guard finds a compressed value that uses it; 1, or 0 when there is
// none. The placeholder -1 is refused.
Result<int64_t> delete_dict(sqlite3* db, int64_t id);

// zstd_dict_in_use(id): 1 or 0. Called by the guard trigger.
Result<Value> zstd_dict_in_use(Call& call);
// zstd_delete_unused_dicts(): the number of dictionaries deleted.
Result<Value> zstd_delete_unused_dicts(Call& call);
// zstd_delete_dict(id): 1 when deleted, 0 when there was no such dictionary.
Result<Value> zstd_delete_dict(Call& call);

}  // namespace rowpack

// The dictionary table _zstd_dicts: its creation batch and the statements
// that read and write it. Failures are SQLite's errors, without context.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rules/names.h"
#include "sqlite/api.h"

namespace rowpack {

// Creates the table and its placeholder row (-1, '[nodict]', '') if missing,
// and the guard that refuses to delete a dictionary in use (dict_use.h).
extern const std::string_view kCreateDictTableBatch;

Status create_dict_table(sqlite3* db);
// Inserts a dictionary and returns the connection's last insert rowid. The
// caches, and the record of maintenance's dictionaries, forget whatever they
// held under that id.
Result<int64_t> insert_dict(sqlite3* db, std::optional<std::string_view> chooser_key,
                            std::span<const std::byte> dict);
// Copies the dictionary bytes of `id` in the _zstd_dicts of database
// `schema` (unqualified when empty) into `out` ("Query returned no rows"
// when there is no such row; column-type error when `dict` is no blob).
Result<std::span<const std::byte>> read_dict(sqlite3* db, std::string_view schema, int32_t id,
                                             std::vector<std::byte>& out);
// The id stored under `chooser_key`, or nothing when no row has that key.
Result<std::optional<int32_t>> find_dict_id(sqlite3* db, std::string_view chooser_key);

}  // namespace rowpack

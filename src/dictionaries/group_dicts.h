// _zstd_group_dicts: the dictionary that each group's new rows are
// compressed with, once a group has been retrained, and what that
// dictionary has done so far.
//
// _zstd_dicts keeps a group's first dictionary under the group's key, and
// its keys are unique; a retrained dictionary is stored there without a key,
// and this table names it. Earlier versions never read this table: they go
// on compressing new rows with the first dictionary, and every value still
// names the dictionary it was made with, so they read every row. A
// dictionary that only this table names is used by no value, and the
// clean-up deletes it (with its row here) when it is maintenance's own
// (maintenance_dicts.h); the group then falls back on its first
// dictionary, or trains again. Being named here makes no keyed dictionary
// maintenance's: a group finds the dictionary stored under its key, which
// may be one the application saved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "rules/group_decisions.h"
#include "rules/maintenance_dicts.h"
#include "sqlite/api.h"

namespace rowpack {

struct GroupDict {
  std::string key;
  int32_t dict_id = 0;
  std::optional<int64_t> trained_at;  // Unix seconds; unknown for a dictionary found by key
  DictRecord record;
  // The dictionary this one replaced, compared with it once per window
  // until the next change of dictionary.
  std::optional<int32_t> previous_id;
};

Status create_group_dict_table(sqlite3* db);
Result<bool> has_group_dict_table(sqlite3* db);

// The row of `key`, whatever its dictionary; nothing without one (or
// without the table).
Result<std::optional<GroupDict>> read_group_dict(sqlite3* db, std::string_view key);
// Every row, in key order.
Result<std::vector<GroupDict>> read_group_dicts(sqlite3* db);

// The dictionary the rows of `key` are compressed with now: the one this
// table names when _zstd_dicts still holds it, else the one stored under the
// key; nothing when the group has none yet.
Result<std::optional<int32_t>> current_dict_id(sqlite3* db, std::string_view key);

// Makes `dict_id` the current dictionary of `key`, trained now, with an
// empty record; `previous` is the one it replaces, kept to compare with.
Status set_current_dict(sqlite3* db, std::string_view key, int32_t dict_id,
                        std::optional<int32_t> previous = std::nullopt);

// Stores `record` for `key` while `dict_id` is still its dictionary (another
// connection may have retrained it meanwhile: its row is left alone); a
// group without a row gets one, its training time unknown.
Status store_dict_record(sqlite3* db, std::string_view key, int32_t dict_id,
                         const DictRecord& record);

}  // namespace rowpack

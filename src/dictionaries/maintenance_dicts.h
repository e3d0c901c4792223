// The record of the dictionaries that maintenance trained itself
// (_zstd_maintenance_dicts, rules/maintenance_dicts.h), kept so that the
// clean-up tells them from the dictionaries an application saved for the
// value functions, which it must never remove. Each id is written in the
// savepoint that saves its dictionary: a dictionary is recorded exactly
// when it is stored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"
#include "rules/maintenance_dicts.h"
#include "sqlite/api.h"

namespace rowpack {

Result<bool> has_maintenance_dict_table(sqlite3* db);

// Runs `save`, which stores one dictionary in _zstd_dicts and returns its
// id, and records that id as maintenance's, in one savepoint.
Result<int64_t> save_maintenance_dict(sqlite3* db, const std::function<Result<int64_t>()>& save);

// insert_dict (dict_table.h) for a dictionary that maintenance trained.
Result<int64_t> insert_maintenance_dict(sqlite3* db, std::optional<std::string_view> chooser_key,
                                        std::span<const std::byte> dict);

// Takes `ids_json` (a JSON array of dictionary ids, deleted or saved anew)
// out of the record, if there is one.
Status forget_maintenance_dicts(sqlite3* db, std::string_view ids_json);

}  // namespace rowpack

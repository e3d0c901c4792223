// Which dictionaries of _zstd_dicts are maintenance's own, and so which the
// clean-up may remove once no value uses them. An application saves
// dictionaries in the same table for the value functions
// (zstd_train_dict_and_save, then zstd_compress with the id), and the values
// of its own tables name them nowhere rowpack can see: removing one would
// leave every such value unreadable. Header-only and free of SQLite, so that
// the rowpack command counts what the clean-up would remove by the
// extension's own rule.
#pragma once

#include <string>
#include <string_view>

namespace rowpack {

// The group table: the dictionary each group's new rows are compressed
// with once it has been retrained (dictionaries/group_dicts.h).
inline constexpr std::string_view kGroupDictsTable = "_zstd_group_dicts";

// The ids of the dictionaries that maintenance trained, each written in the
// transaction that saved the dictionary.
inline constexpr std::string_view kMaintenanceDictsTable = "_zstd_maintenance_dicts";

// An SQL condition on a row of main._zstd_dicts (its columns `id` and
// `chooser_key`) that holds for maintenance's own dictionaries: those it
// recorded, and those that only retraining makes, saved without a key and
// named by a group's row (earlier versions recorded none). A keyed
// dictionary it did not record is kept: the group may have found an
// application's dictionary by its key and made it its own. `recorded` and
// `grouped` say whether the main database has the two tables.
inline std::string maintenance_dict_condition(bool recorded, bool grouped) {
  std::string condition = "(0";
  if (recorded) {
    condition += " or id in (select id from main.";
    condition += kMaintenanceDictsTable;
    condition += ")";
  }
  if (grouped) {
    condition += " or (chooser_key is null and id in (select dict_id from main.";
    condition += kGroupDictsTable;
    // Without NULLs, so that the condition is never NULL and its negation
    // holds for every other dictionary.
    condition += " union select previous_dict_id from main.";
    condition += kGroupDictsTable;
    condition += " where previous_dict_id is not null))";
  }
  return condition + ")";
}

}  // namespace rowpack

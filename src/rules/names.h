// The names of the objects that enabling creates next to a table, unquoted.
// Header-only and free of SQLite, so that the rowpack command, which drives
// the extension only through SQL, finds the same objects the extension made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rowpack {

// The placeholder group: a chooser value of "[nodict]" compresses without a
// dictionary, and such rows carry the dictionary id -1, which marks them as
// done. The dictionary table holds a row for it.
inline constexpr std::string_view kNoDictKey = "[nodict]";
inline constexpr int32_t kNoDictId = -1;

// The table that keeps the rows once the view has taken the table's name.
inline std::string backing_table_name(std::string_view table) {
  return "_" + std::string(table) + "_zstd";
}

// The column next to a compressed one that holds the id of the dictionary
// its value was compressed with (NULL while the value is pending).
inline std::string dict_id_column_name(std::string_view column) {
  return "_" + std::string(column) + "_dict";
}

// The preferred name of the index on a dictionary-id column.
inline std::string dict_id_index_name(std::string_view dict_column) {
  return std::string(dict_column) + "_idx";
}

// The view's INSTEAD OF triggers.
inline std::string insert_trigger_name(std::string_view table) {
  return std::string(table) + "_insert_trigger";
}
inline std::string delete_trigger_name(std::string_view table) {
  return std::string(table) + "_delete_trigger";
}
inline std::string update_trigger_name(std::string_view table) {
  return std::string(table) + "_update_trigger";
}

}  // namespace rowpack

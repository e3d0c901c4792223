// Pure helpers for generated SQL: SQLite's column-affinity rule, the
// column description shared by enabling, the view and trigger builders and
// maintenance, and the rowid and storage-class rules of compressed columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace rowpack {

enum class ColumnAffinity { Integer, Text, Blob, Real, Numeric };
std::string_view to_string(ColumnAffinity affinity);
// SQLite's rule for the affinity of a declared type, but that ANY counts as
// BLOB (see there).
ColumnAffinity column_affinity(std::string_view declared_type);

struct ColumnInfo {
  std::string name;
  std::string coltype;
  bool is_primary_key = false;
  bool to_compress = false;
  bool is_dict_id = false;
  // What the insert trigger needs to give a left-out column what the table
  // would: SQLite's NOT NULL flag and the DEFAULT text as declared.
  bool not_null = false;
  std::optional<std::string> default_value;
  // The declared collation, empty for the default one; the view repeats it
  // for compressed columns, whose values reach it through a function call.
  std::string collation = {};
};
// Debug rendering of the first five fields, used in the "cols=" log line.
std::string describe(const std::vector<ColumnInfo>& columns);

// The name under which SQL can reach a table's real rowid: the first of
// "rowid", "_rowid_" and "oid" that no column shadows (SQLite compares
// column names without regard to ASCII case). Nothing when all three are
// taken: such a table's rows cannot be addressed by rowid.
std::optional<std::string_view> rowid_alias(const std::vector<std::string>& column_names);

// The storage class that a compressed column's values must have to be
// compressed: the view hands decompressed values back as text for a column
// of text affinity and as blobs otherwise, so only values of that class can
// make the round trip. Values of any other class stay as they are.
std::string_view compressible_type(ColumnAffinity affinity);
// "typeof({quoted col}) = '{type}'" for the column's affinity.
std::string compressible_condition(std::string_view quoted_column, ColumnAffinity affinity);

}  // namespace rowpack

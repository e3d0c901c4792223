/*
 * Classifies declared column types and derives from the affinity the SQL test that decides which
 * values may be compressed. The affinity feeds compressible_type, whose storage class
 * compressible_condition puts into a typeof comparison. Choosing a rowid alias and rendering
 * columns for the log are independent of that path.
 */
#include "rules/sql_text.h"

#include <fmt/format.h>

namespace rowpack {

std::string_view to_string(ColumnAffinity affinity) {
  switch (affinity) {
    case ColumnAffinity::Integer: return "Integer";
    case ColumnAffinity::Text: return "Text";
    case ColumnAffinity::Blob: return "Blob";
    case ColumnAffinity::Real: return "Real";
    case ColumnAffinity::Numeric: return "Numeric";
  }
  return "Numeric";
}

ColumnAffinity column_affinity(std::string_view declared_type) {
  const std::string t = ascii_lowercase(declared_type);
  // ANY stores every value as given in a STRICT table, and has NUMERIC
  // affinity in any other; neither touches a blob, and blobs are all that a
  // column of BLOB affinity has compressed, so both are handled as BLOB.
  if (t == "any") return ColumnAffinity::Blob;
  auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  // The order of these tests matters, as the first match wins: "FLOATING POINT" contains "int" and
  // so is Integer, not Real.
  if (has("int")) return ColumnAffinity::Integer;
  if (has("char") || has("clob") || has("text")) return ColumnAffinity::Text;
  if (has("blob") || t.empty()) return ColumnAffinity::Blob;
  if (has("real") || has("floa") || has("doub")) return ColumnAffinity::Real;
  return ColumnAffinity::Numeric;
}

std::string describe(const std::vector<ColumnInfo>& columns) {
  std::vector<std::string> parts;
  parts.reserve(columns.size());
  for (const auto& c : columns) {
    parts.push_back(
        fmt::format("ColumnInfo {{ name: {:?}, coltype: {:?}, is_primary_key: {}, to_compress: {}, "
                    "is_dict_id: {} }}",
                    c.name, c.coltype, c.is_primary_key, c.to_compress, c.is_dict_id));
  }
  return "[" + join(parts, ", ") + "]";
}

std::optional<std::string_view> rowid_alias(const std::vector<std::string>& column_names) {
  for (std::string_view alias : {"rowid", "_rowid_", "oid"}) {
    bool shadowed = false;
    // A table with a column named RowID gets "_rowid_", the next alias in line.
    for (const auto& name : column_names)
      shadowed = shadowed || equal_ignoring_ascii_case(name, alias);
    if (!shadowed) return alias;
  }
  return std::nullopt;
}

std::string_view compressible_type(ColumnAffinity affinity) {
  return affinity == ColumnAffinity::Text ? "text" : "blob";
}

std::string compressible_condition(std::string_view quoted_column, ColumnAffinity affinity) {
  // The column is inserted as given, so the caller must have quoted it. A NULL has typeof 'null'
  // and fails the condition for either type.
  return fmt::format("typeof({}) = '{}'", quoted_column, compressible_type(affinity));
}

}  // namespace rowpack

/*
 * Checks the small text rules that generated SQL and messages depend on: quoting names, deriving a
 * column's affinity from its declared type, printing byte counts, finding a usable rowid name and
 * building the type test for compressible values. Each is a plain function of its arguments, so
 * most tests are tables of input and expected output.
 */
#include "rules/sql_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rowpack {
namespace {

// Each inner backtick becomes two and one is added at either end, so a name of two backticks
// yields six.
TEST(QuoteIdentifier, DoublesBackticksOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "`abc`"},
      {"", "``"},
      {"ab`c", "`ab``c`"},
      {"``", "``````"},
      {"`x`", "```x```"},
      // Double quotes, single quotes, spaces, case and padding stay as they are.
      {" My \"odd\" 'name' ", "` My \"odd\" 'name' `"},
      {"t\xC3\xA9", "`t\xC3\xA9`"},
  };
  for (const auto& [name, quoted] : cases) EXPECT_EQ(quote_identifier(name), quoted) << name;
}

// The first matching rule wins, and INT is tested before the others: CHARINT is Integer despite
// CHAR, and FLOATING POINT is too, because POINT contains INT. Text is tested before Blob, which
// decides blobby text. A type that matches nothing, such as json, is Numeric.
TEST(ColumnAffinity, FollowsSqliteRuleInOrder) {
  const std::vector<std::pair<std::string, ColumnAffinity>> cases = {
      {"VARCHAR(20)", ColumnAffinity::Text},
      {"", ColumnAffinity::Blob},
      {"BLOB", ColumnAffinity::Blob},
      {"DOUBLE", ColumnAffinity::Real},
      {"DECIMAL(10,2)", ColumnAffinity::Numeric},
      {"BIGINT", ColumnAffinity::Integer},
      {"int", ColumnAffinity::Integer},
      {"INT", ColumnAffinity::Integer},
      {"iNt", ColumnAffinity::Integer},
      {"CHARINT", ColumnAffinity::Integer},
      {"FLOATING POINT", ColumnAffinity::Integer},
      {"DATETIME", ColumnAffinity::Numeric},
      {"nchar(5)", ColumnAffinity::Text},
      {"Clob", ColumnAffinity::Text},
      {"TEXT", ColumnAffinity::Text},
      {"blobby text", ColumnAffinity::Text},
      {"REAL", ColumnAffinity::Real},
      {"Float", ColumnAffinity::Real},
      {"json", ColumnAffinity::Numeric},
      // Only an empty type is Blob; white space alone is not empty.
      {" ", ColumnAffinity::Numeric},
  };
  for (const auto& [type, affinity] : cases) {
    EXPECT_EQ(to_string(column_affinity(type)), to_string(affinity)) << '"' << type << '"';
  }
}

TEST(ColumnAffinity, PrintsItsName) {
  EXPECT_EQ(to_string(ColumnAffinity::Integer), "Integer");
  EXPECT_EQ(to_string(ColumnAffinity::Text), "Text");
  EXPECT_EQ(to_string(ColumnAffinity::Blob), "Blob");
  EXPECT_EQ(to_string(ColumnAffinity::Real), "Real");
  EXPECT_EQ(to_string(ColumnAffinity::Numeric), "Numeric");
}

// The unit is chosen before rounding, so 999999 prints as 1000.00kB and not 1.00MB. Negative
// counts stay in plain bytes whatever their size, and GB is the largest unit.
TEST(FormatBytes, UnitsArePowersOfTen) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0B"},
      {999, "999B"},
      {-5, "-5B"},
      {-2000000000, "-2000000000B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808B"},
      {1000, "1.00kB"},
      {1500, "1.50kB"},
      {1499, "1.50kB"},
      {999999, "1000.00kB"},
      {1000000, "1.00MB"},
      {999999999, "1000.00MB"},
      {1000000000, "1.00GB"},
      {5000000000, "5.00GB"},
      {std::numeric_limits<int64_t>::max(), "9223372036.85GB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
}

// Candidates are tried in the order rowid, _rowid_, oid, ignoring case; when columns take all
// three there is no alias.
TEST(RowidAlias, FirstNameThatNoColumnShadows) {
  struct Case {
    std::vector<std::string> columns;
    std::optional<std::string_view> alias;
  };
  // The lookalike name is split into two literals because d is a hex digit and would otherwise
  // extend the escape before it.
  const std::vector<Case> cases = {
      {{"id", "body"}, "rowid"},
      {{"id", "ROWID"}, "_rowid_"},
      {{"rowid", "_RowId_"}, "oid"},
      {{"Oid", "rowid", "_rowid_"}, std::nullopt},
      // Only ASCII letters fold: a lookalike name does not shadow.
      {{"row\xC4\xB1"
        "d"},
       "rowid"},
  };
  for (const auto& c : cases) EXPECT_EQ(rowid_alias(c.columns), c.alias) << c.columns.size();
}

TEST(CompressibleCondition, FollowsTheViewsOutputType) {
  EXPECT_EQ(compressible_condition("`b`", ColumnAffinity::Text), "typeof(`b`) = 'text'");
  EXPECT_EQ(compressible_condition("`b`", ColumnAffinity::Blob), "typeof(`b`) = 'blob'");
}

}  // namespace
}  // namespace rowpack

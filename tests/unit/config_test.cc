/*
 * Checks parse_config on both spellings of a config, an object with named fields and an array with
 * fields by position. Accepted texts go through expect_record, which compares the result with a
 * record built from required_only plus the fields a test changes. Rejected texts are parameters of
 * ParseConfigRejects, which compares the whole error text, position included. Changing a default,
 * the field order or the wording of an error therefore shows up here.
 */
#include "rules/config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/result_assertions.h"

namespace rowpack {
namespace {

// Used for the failure message when a text that should be rejected parses. std::to_string promotes
// a small integer type to int, so the level prints as a number and not as a character; the ratios
// print with six decimals.
std::string describe(const TransparentCompressConfig& c) {
  return "table=" + c.table + " column=" + c.column +
         " level=" + std::to_string(c.compression_level) + " chooser=" + c.dict_chooser +
         " min=" + std::to_string(c.min_dict_size_bytes_for_training) +
         " ratio=" + std::to_string(c.dict_size_ratio) +
         " samples=" + std::to_string(c.train_dict_samples_ratio) +
         " step=" + std::to_string(c.incremental_compression_step_bytes);
}

// Floats are compared exactly, so a ratio must be the very float the literal in the test gives. A
// failed ASSERT_OK returns from this helper only, and the calling test goes on to its next text.
// The drift and recompression fields are not compared here; DictionariesOverTimeAreNamedOnly reads
// them itself.
void expect_record(const std::string& json, const TransparentCompressConfig& want) {
  SCOPED_TRACE(json);
  auto got = parse_config(json);
  ASSERT_OK(got);
  EXPECT_EQ(got->table, want.table);
  EXPECT_EQ(got->column, want.column);
  EXPECT_EQ(got->compression_level, want.compression_level);
  EXPECT_EQ(got->dict_chooser, want.dict_chooser);
  EXPECT_EQ(got->min_dict_size_bytes_for_training, want.min_dict_size_bytes_for_training);
  EXPECT_EQ(got->dict_size_ratio, want.dict_size_ratio);
  EXPECT_EQ(got->train_dict_samples_ratio, want.train_dict_samples_ratio);
  EXPECT_EQ(got->incremental_compression_step_bytes, want.incremental_compression_step_bytes);
}

// Sets just the four fields a config must give. The others keep the struct's own initializers, so
// comparing against this record also checks that parse_config fills in the same defaults.
TransparentCompressConfig required_only() {
  TransparentCompressConfig c;
  c.table = "t";
  c.column = "c";
  c.compression_level = 19;
  c.dict_chooser = "'a'";
  return c;
}

TEST(ParseConfig, RequiredFieldsTakeDefaultsInBothForms) {
  TransparentCompressConfig want = required_only();
  // The defaults themselves, spelled out so a changed default is noticed.
  EXPECT_EQ(want.min_dict_size_bytes_for_training, 5000);
  EXPECT_EQ(want.dict_size_ratio, 0.01f);
  EXPECT_EQ(want.train_dict_samples_ratio, 100.0f);
  EXPECT_EQ(want.incremental_compression_step_bytes, 1666666);

  expect_record(R"({"table":"t","column":"c","compression_level":19,"dict_chooser":"'a'"})", want);
  // Object keys may come in any order; the array below has only position to go by: table, column,
  // level, chooser.
  expect_record(R"({"dict_chooser":"'a'","compression_level":19,"column":"c","table":"t"})", want);
  expect_record(R"(["t","c",19,"'a'"])", want);
  // Whitespace of all four kinds around the value and between tokens.
  expect_record(" \t\r\n[ \"t\" ,\n\"c\",\t19 ,\"'a'\" ]\r\n \t", want);
}

TEST(ParseConfig, AllFieldsInBothForms) {
  TransparentCompressConfig want = required_only();
  want.compression_level = -5;
  // The two int64_t limits show that integers do not pass through a double, which would round
  // 9223372036854775807 up to 9223372036854775808.
  want.min_dict_size_bytes_for_training = std::numeric_limits<int64_t>::max();
  want.dict_size_ratio = 1.0f;  // written as the integer 1
  want.train_dict_samples_ratio = 0.001f;
  want.incremental_compression_step_bytes = std::numeric_limits<int64_t>::min();
  // The line breaks inside the raw string are part of the JSON and count as whitespace between
  // tokens.
  expect_record(R"({"table":"t","column":"c","compression_level":-5,"dict_chooser":"'a'",
      "min_dict_size_bytes_for_training":9223372036854775807,"dict_size_ratio":1,
      "train_dict_samples_ratio":1e-3,
      "incremental_compression_step_bytes":-9223372036854775808})",
                want);
  expect_record(R"(["t","c",-5,"'a'",9223372036854775807,1,1e-3,-9223372036854775808])", want);

  // Trailing values may be left out from the end.
  want = required_only();
  want.min_dict_size_bytes_for_training = 7;
  want.dict_size_ratio = 0.5f;
  // Six of eight values are given, so the samples ratio stays at 100 and the step at 1666666.
  expect_record(R"(["t","c",19,"'a'",7,0.5])", want);
}

// The array form ends at eight elements, and a ninth is rejected, so these two fields can be set
// by key alone. An array config takes their defaults.
TEST(ParseConfig, DictionariesOverTimeAreNamedOnly) {
  auto got = parse_config(
      R"({"table":"t","column":"c","compression_level":19,"dict_chooser":"'a'",
      "drift_threshold":0.1,"recompress_min_gain":0})");
  ASSERT_OK(got);
  EXPECT_EQ(got->drift_threshold, 0.1f);
  EXPECT_EQ(got->recompress_min_gain, 0.0f);
  auto defaults = parse_config(R"(["t","c",19,"'a'"])");
  ASSERT_OK(defaults);
  EXPECT_EQ(defaults->drift_threshold, 0.05f);
  EXPECT_EQ(defaults->recompress_min_gain, 0.0f) << "recompression is opt-in";
  auto wrong =
      parse_config(R"({"table":"t","column":"c","compression_level":19,"dict_chooser":"'a'",)"
                   R"("drift_threshold":"high"})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().chain_text(),
            "invalid type: string \"high\", expected f32 at line 1 column 94");
}

TEST(ParseConfig, UnknownKeysAreIgnoredWithAnyValue) {
  TransparentCompressConfig want = required_only();
  // Keys match by exact case and at the top level only, so "Table" and the nested "table" do not
  // touch the field. The unknown "x" may appear twice, while a repeated known key is an error.
  expect_record(R"({"x":null,"table":"t","column":"c","Table":5,"compression_level":19,
      "nested":{"table":1,"column":[null,{"compression_level":"no"}]},
      "dict_chooser":"'a'","list":[1,2.5,true,"s",{}],"x":false})",
                want);
}

TEST(ParseConfig, StringsAreUnescaped) {
  TransparentCompressConfig want = required_only();
  want.table = "t\xC3\xA9";
  want.column = "a \"b\" `c`";
  want.dict_chooser = "x\n\\y";
  expect_record(R"({"table":"t\u00e9","column":"a \"b\" `c`","compression_level":19,)"
                R"("dict_chooser":"x\n\\y"})",
                want);
}

TEST(ParseConfig, CompressionLevelRange) {
  // Both ends of the int8_t range and zero; 128 and -129, one step outside, are among the
  // rejections below.
  for (int level : {127, -128, 0}) {
    TransparentCompressConfig want = required_only();
    want.compression_level = static_cast<int8_t>(level);
    expect_record(R"({"table":"t","column":"c","dict_chooser":"'a'","compression_level":)" +
                      std::to_string(level) + "}",
                  want);
  }
}

struct Rejection {
  std::string json;
  std::string message;
};

// Holds no state of its own. Each instantiation below feeds its cases to the one TEST_P, and its
// prefix keeps the test names of the groups apart.
class ParseConfigRejects : public testing::TestWithParam<Rejection> {};

TEST_P(ParseConfigRejects, WithCauseAndPosition) {
  auto got = parse_config(GetParam().json);
  // The message is evaluated only when the assertion fails, which is when got holds a value, so
  // dereferencing it here is valid.
  ASSERT_FALSE(got.ok()) << "parsed: " << describe(*got);
  // Equality with the full chain text also shows that parse_config adds no outer context; "parsing
  // config" appears only in errors from load_configs. A duplicate key is reported at the end of
  // the second key, before its value: 14 bytes, then 8 for "column" with its quotes, gives column
  // 22.
  EXPECT_EQ(got.error().chain_text(), GetParam().message);
}

// Columns count the bytes of the line up to and including the last byte
// read when the problem showed: the end of the offending value or key, the
// unexpected byte, or the end of the text.
INSTANTIATE_TEST_SUITE_P(
    Fields, ParseConfigRejects,
    testing::Values(
        Rejection{R"({"column":"c"})", "missing field `table` at line 1 column 14"},
        // Required keys are examined in declaration order.
        Rejection{R"({"dict_chooser":"a","column":"c","table":"t"})",
                  "missing field `compression_level` at line 1 column 45"},
        Rejection{R"({"column":"c","column":"c","table":"t"})",
                  "duplicate field `column` at line 1 column 22"},
        Rejection{R"(["t","c",19])",
                  "invalid length 3, expected struct TransparentCompressConfig with at least 4 "
                  "elements at line 1 column 12"},
        Rejection{R"([])",
                  "invalid length 0, expected struct TransparentCompressConfig with at least 4 "
                  "elements at line 1 column 2"},
        Rejection{R"(["t","c",19,"a",1,1,1,1,null])",
                  "invalid length 9, expected struct TransparentCompressConfig with at most 8 "
                  "elements at line 1 column 29"},
        Rejection{R"({"table":"t","column":"c","compression_level":128,"dict_chooser":"a"})",
                  "invalid value: integer `128`, expected i8 at line 1 column 49"},
        Rejection{R"({"compression_level":-129})",
                  "invalid value: integer `-129`, expected i8 at line 1 column 25"},
        Rejection{R"({"compression_level":3.5})",
                  "invalid type: floating point `3.5`, expected i8 at line 1 column 24"},
        Rejection{R"({"compression_level":1e1})",
                  "invalid type: floating point `10.0`, expected i8 at line 1 column 24"},
        Rejection{R"({"compression_level":"19"})",
                  "invalid type: string \"19\", expected i8 at line 1 column 25"},
        Rejection{R"({"compression_level":true})",
                  "invalid type: boolean `true`, expected i8 at line 1 column 25"},
        Rejection{R"(["t","c","19","a"])",
                  "invalid type: string \"19\", expected i8 at line 1 column 13"},
        Rejection{R"({"table":5})",
                  "invalid type: integer `5`, expected a string at line 1 column 10"},
        Rejection{R"({"table":{}})", "invalid type: map, expected a string at line 1 column 10"},
        Rejection{R"(["t",["c"],19,"a"])",
                  "invalid type: sequence, expected a string at line 1 column 6"},
        Rejection{R"([null,"c",19,"a"])",
                  "invalid type: null, expected a string at line 1 column 5"},
        Rejection{R"({"dict_size_ratio":null})",
                  "invalid type: null, expected f32 at line 1 column 23"},
        Rejection{R"({"min_dict_size_bytes_for_training":9223372036854775808})",
                  "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 55"},
        Rejection{R"({"incremental_compression_step_bytes":-9223372036854775809})",
                  "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column "
                  "58"},
        Rejection{R"({"incremental_compression_step_bytes":1.5})",
                  "invalid type: floating point `1.5`, expected i64 at line 1 column 41"},
        Rejection{"{\n  \"table\": \"t\",\n  \"compression_level\": 3.5\n}",
                  "invalid type: floating point `3.5`, expected i8 at line 3 column 26"}));

// A whole text of the wrong type is reported against the struct, not a field, at the last byte of
// the value: column 2 for 42, 3 for "x" with its quotes, 4 for null.
INSTANTIATE_TEST_SUITE_P(
    TopLevel, ParseConfigRejects,
    testing::Values(
        Rejection{"42",
                  "invalid type: integer `42`, expected struct TransparentCompressConfig at line 1 "
                  "column 2"},
        Rejection{R"("x")",
                  "invalid type: string \"x\", expected struct TransparentCompressConfig at line 1 "
                  "column 3"},
        Rejection{"null",
                  "invalid type: null, expected struct TransparentCompressConfig at line 1 column "
                  "4"}));

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseConfigRejects,
    testing::Values(
        Rejection{R"(["t","c",19,"a"] x)", "trailing characters at line 1 column 18"},
        Rejection{"[\"t\",\"c\",19,\"a\"]\n}", "trailing characters at line 2 column 1"},
        Rejection{std::string("[\"t\",\"c\",19,\"a\"]\0[]", 19),
                  "trailing characters at line 1 column 17"},
        Rejection{R"({"table":"t")",
                  "unexpected end of input while parsing an object at line 1 column 12"},
        Rejection{R"(["t",)", "unexpected end of input while parsing an array at line 1 column 5"},
        Rejection{R"({"tab)", "unexpected end of input while parsing a string at line 1 column 5"},
        Rejection{"{\"table\":\n",
                  "unexpected end of input while parsing an object at line 2 column 0"},
        Rejection{"", "unexpected end of input while parsing a value at line 1 column 0"},
        Rejection{" \n ", "unexpected end of input while parsing a value at line 2 column 1"},
        Rejection{R"({"table":"t",})", "key must be a string at line 1 column 14"},
        Rejection{R"({"table" "t"})", "expected `:` at line 1 column 10"},
        Rejection{"[\"t\x01\"]", "control character in string at line 1 column 4"},
        Rejection{R"(["t" "c"])", "expected `,` or `]` at line 1 column 6"}));

}  // namespace
}  // namespace rowpack

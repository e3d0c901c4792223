#include "options.h"

#include <gtest/gtest.h>

namespace rowpack::cli {
namespace {

TEST(CliOptions, AcceptedCommandLines) {
  auto p = parse_options({"compress", "db.sqlite", "docs", "body", "--chooser", "'a'", "--level",
                          "3", "--time-limit", "0.5", "--load", "0.25"});
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->command, Command::Compress);
  EXPECT_EQ(p.options->database, "db.sqlite");
  EXPECT_EQ(p.options->table, "docs");
  EXPECT_EQ(p.options->column, "body");
  EXPECT_EQ(p.options->chooser, "'a'");
  EXPECT_EQ(p.options->level, 3);
  EXPECT_DOUBLE_EQ(p.options->time_limit, 0.5);
  EXPECT_DOUBLE_EQ(p.options->load, 0.25);

  EXPECT_TRUE(p.options->level_given);
  EXPECT_FALSE(parse_options({"compress", "d", "t", "c"}).options->level_given);

  auto s = parse_options({"status", "x.db"});
  ASSERT_TRUE(s.options);
  EXPECT_EQ(s.options->command, Command::Status);
  auto d = parse_options({"decompress", "x.db", "docs", "body"});
  ASSERT_TRUE(d.options) << d.error;
  EXPECT_EQ(d.options->command, Command::Decompress);
  EXPECT_EQ(d.options->table, "docs");
  EXPECT_EQ(d.options->column, "body");
  auto r = parse_options({"refresh", "x.db", "docs"});
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->command, Command::Refresh);
  EXPECT_EQ(r.options->database, "x.db");
  EXPECT_EQ(r.options->table, "docs");
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--help"}, {"status", "-h"}}) {
    auto h = parse_options(args);
    ASSERT_TRUE(h.options);
    EXPECT_EQ(h.options->command, Command::Help);
  }
}

TEST(CliOptions, RefusedCommandLinesSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"compress", "db", "t"}, "compress needs DB TABLE COLUMN"},
      {{"status"}, "status needs DB"},
      {{"maintain", "db", "--load", "0"}, "--load needs a number greater than 0"},
      {{"maintain", "db", "--load", "nan"}, "--load needs a number greater than 0"},
      {{"compress", "db", "t", "c", "--level", "128"}, "--level needs an integer from -128 to 127"},
      {{"compress", "db", "t", "c", "--level"}, "--level needs an integer from -128 to 127"},
      {{"maintain", "db", "--time-limit", "-1"}, "--time-limit needs a number of seconds >= 0"},
      {{"status", "db", "--chooser", "'a'"}, "--chooser only applies to compress"},
      {{"decompress", "db", "t", "c", "--level", "3"}, "--level only applies to compress"},
      {{"decompress", "db", "t"}, "decompress needs DB TABLE COLUMN"},
      {{"refresh", "db"}, "refresh needs DB TABLE"},
      {{"refresh", "db", "t", "c"}, "refresh needs DB TABLE"},
      {{"status", "db", "--bogus"}, "unknown option --bogus"},
  };
  for (const auto& c : cases) {
    auto p = parse_options(c.args);
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.error, c.error);
  }
}

}  // namespace
}  // namespace rowpack::cli

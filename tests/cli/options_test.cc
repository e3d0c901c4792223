/*
 * Checks how a list of command line arguments becomes either a filled set of options or an error
 * text. Accepted lines are checked field by field, including defaults for what was not given.
 * Refused lines must leave the options empty and give the exact message. Help and version requests
 * go through the same parser and come back as commands of their own. The help text is checked too,
 * so that it agrees with what the parser accepts.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rowpack::cli {
namespace {

TEST(CliOptions, AcceptedCommandLines) {
  // Every value here differs from its default, so a field the parser forgot to fill would show up.
  auto p = parse_options({"compress", "db.sqlite", "docs", "body", "--chooser", "'a'", "--level",
                          "3", "--time-limit", "0.5", "--load", "0.25", "--jobs", "2"});
  // ASSERT stops the test here when parsing failed, since the lines below dereference the
  // optional; the parser's message is printed with the failure.
  ASSERT_TRUE(p.options) << p.error;
  EXPECT_EQ(p.options->command, Command::Compress);
  EXPECT_EQ(p.options->database, "db.sqlite");
  EXPECT_EQ(p.options->table, "docs");
  EXPECT_EQ(p.options->column, "body");
  EXPECT_EQ(p.options->chooser, "'a'");
  EXPECT_EQ(p.options->level, 3);
  EXPECT_DOUBLE_EQ(p.options->time_limit, 0.5);
  EXPECT_DOUBLE_EQ(p.options->load, 0.25);
  EXPECT_EQ(p.options->jobs, 2);
  // Without --jobs the count stays 0, which the --jobs error text explains as one thread per core.
  EXPECT_EQ(parse_options({"maintain", "d"}).options->jobs, 0);

  // level_given tells a level the user typed from the default one. The level value alone can't, as
  // someone may type the default explicitly.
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
  // refresh takes a database and a table but no column; a third argument is refused in the table
  // of errors below.
  auto r = parse_options({"refresh", "x.db", "docs"});
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->command, Command::Refresh);
  EXPECT_EQ(r.options->database, "x.db");
  EXPECT_EQ(r.options->table, "docs");
  EXPECT_EQ(parse_options({"--version"}).options->command, Command::Version);
  // Flags without a value stand between options that take one, so a flag must not swallow the
  // argument after it. The load of 0.01 and the time limit of 3600 are the ends of their ranges,
  // which shows that the bounds themselves are accepted.
  auto m = parse_options({"maintain", "x.db", "--until-done", "--vacuum", "--busy-timeout", "250",
                          "--load", "0.01", "--time-limit", "3600"});
  ASSERT_TRUE(m.options) << m.error;
  EXPECT_TRUE(m.options->until_done);
  EXPECT_TRUE(m.options->vacuum);
  EXPECT_EQ(m.options->busy_timeout_ms, 250);
  auto rc = parse_options({"recompress", "x.db", "--min-gain", "0.2", "--time-limit", "5"});
  ASSERT_TRUE(rc.options) << rc.error;
  EXPECT_EQ(rc.options->command, Command::Recompress);
  EXPECT_DOUBLE_EQ(rc.options->min_gain, 0.2);
  // With no --min-gain the share is 0.05, inside the 0.001 to 0.9 that the option accepts.
  EXPECT_DOUBLE_EQ(parse_options({"recompress", "x.db"}).options->min_gain, 0.05);
  EXPECT_TRUE(parse_options({"status", "x.db", "--json"}).options->json);
}

// Each option in each spelling people expect: long with the value after
// it or attached with '=', and the short forms.
TEST(CliOptions, SpellingsOfOptions) {
  // Rows are filled by position, and fields left out keep the defaults below. Each row therefore
  // also checks that an option changed nothing else: "-j2" must give 2 jobs and still the default
  // level. Level and jobs are both int, so swapping these two fields would still compile but
  // change what the rows mean.
  struct Case {
    std::vector<std::string> options;  // after "compress db t c"
    int level = kDefaultLevel;
    int jobs = 0;
    double time_limit = 2.0;
    bool quiet = false;
    bool verbose = false;
    std::string chooser;
  };
  const Case cases[] = {
      {{"--level=3"}, 3},
      {{"--level", "3"}, 3},
      {{"-l", "3"}, 3},
      {{"-l3"}, 3},
      {{"--level", "-5"}, -5},
      {{"--level=-128"}, -128},
      {{"-l", "22"}, 22},
      {{"-j", "2"}, kDefaultLevel, 2},
      {{"-j2"}, kDefaultLevel, 2},
      {{"--jobs=2"}, kDefaultLevel, 2},
      {{"-t", "0.5"}, kDefaultLevel, 0, 0.5},
      {{"--time-limit=0.5"}, kDefaultLevel, 0, 0.5},
      {{"-q"}, kDefaultLevel, 0, 2.0, true},
      {{"--quiet"}, kDefaultLevel, 0, 2.0, true},
      {{"-v", "-q"}, kDefaultLevel, 0, 2.0, true, true},
      // Only the first '=' ends the name: the rest is the value.
      {{"--chooser=coalesce(a, '=')"}, kDefaultLevel, 0, 2.0, false, false, "coalesce(a, '=')"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"compress", "db", "t", "c"};
    // The options go after the positional arguments, so a value such as -5 must be read as the
    // value of --level and not as another option.
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ParseOutcome p = parse_options(args);
    ASSERT_TRUE(p.options) << c.options[0] << ": " << p.error;
    EXPECT_EQ(p.options->level, c.level) << c.options[0];
    EXPECT_EQ(p.options->jobs, c.jobs) << c.options[0];
    EXPECT_DOUBLE_EQ(p.options->time_limit, c.time_limit) << c.options[0];
    EXPECT_EQ(p.options->quiet, c.quiet) << c.options[0];
    EXPECT_EQ(p.options->verbose, c.verbose) << c.options[0];
    EXPECT_EQ(p.options->chooser, c.chooser) << c.options[0];
  }
  // Version needs neither a command nor a database, so the lone flag has to parse.
  for (const char* v : {"-V", "--version"}) {
    const ParseOutcome p = parse_options({v});
    ASSERT_TRUE(p.options) << v;
    EXPECT_EQ(p.options->command, Command::Version) << v;
  }
  // The help names the range the parser checks against.
  EXPECT_NE(help_text(Command::Compress).find("zstd level, -128..22 (default 19)"),
            std::string::npos)
      << help_text(Command::Compress);
}

TEST(CliOptions, HelpNamesTheCommandAskedAbout) {
  struct Case {
    std::vector<std::string> args;
    // Empty when no known command was named, which stands for the general help; an unknown command
    // such as frobnicate ends up there too.
    std::optional<Command> topic;
  };
  const Case cases[] = {
      {{"--help"}, std::nullopt},
      {{"help"}, std::nullopt},
      {{"status", "-h"}, Command::Status},
      {{"help", "maintain"}, Command::Maintain},
      // Help wins over mistakes on the same line.
      {{"compress", "--level", "999", "--help"}, Command::Compress},
      {{"frobnicate", "--help"}, std::nullopt},
  };
  // Help is a successful parse: the command becomes Help, and the command that was asked about
  // moves to help_topic. That holds even for "--level 999", which without --help would be refused
  // for its range.
  for (const auto& c : cases) {
    auto h = parse_options(c.args);
    ASSERT_TRUE(h.options) << c.args.size();
    EXPECT_EQ(h.options->command, Command::Help);
    EXPECT_EQ(h.options->help_topic, c.topic);
  }
  // Each command's help is its own, and names its options.
  EXPECT_NE(help_text(Command::Maintain).find("--until-done"), std::string::npos);
  // The parser refuses --until-done for status, so the help for status must not offer it.
  EXPECT_EQ(help_text(Command::Status).find("--until-done"), std::string::npos);
  EXPECT_NE(help_text(Command::Compress).find("usage: rowpack compress DB TABLE COLUMN"),
            std::string::npos);
}

TEST(CliOptions, RefusedCommandLinesSayWhy) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The rows cover missing or surplus arguments, values out of range, options that belong to
  // another command, and unknown options. A missing value, an empty one and one out of range share
  // a message, which states the accepted range. "nan" needs its own row because it compares false
  // with both bounds, so a check for "below the minimum or above the maximum" would let it
  // through. "-qv" is unknown because short flags can't be bundled, although "-l3" with its value
  // attached is fine. With both an unknown command and an unknown option, the option is reported.
  const Case cases[] = {
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"compress", "db", "t"}, "compress needs DB TABLE COLUMN"},
      {{"status"}, "status needs DB"},
      {{}, "no command given"},
      {{"maintain", "db", "--load", "0"}, "--load needs a number from 0.01 to 1"},
      {{"maintain", "db", "--load", "nan"}, "--load needs a number from 0.01 to 1"},
      {{"maintain", "db", "--load", "1e-7"}, "--load needs a number from 0.01 to 1"},
      {{"maintain", "db", "--load", "1.5"}, "--load needs a number from 0.01 to 1"},
      {{"maintain", "db", "--time-limit", "1e300"},
       "--time-limit needs a number of seconds from 0 to 3600"},
      {{"maintain", "db", "--busy-timeout", "-1"},
       "--busy-timeout needs a number of milliseconds from 0 to 3600000"},
      {{"maintain", "db", "--busy-timeout", "1.5"},
       "--busy-timeout needs a number of milliseconds from 0 to 3600000"},
      {{"status", "db", "--until-done"}, "--until-done only applies to maintain"},
      {{"compress", "db", "t", "c", "--vacuum"}, "--vacuum only applies to maintain"},
      {{"status", "db", "--time-limit", "1"},
       "--time-limit only applies to compress, maintain and recompress"},
      // zstd's levels that a configuration can hold, refused before
      // anything changes; zstd would take 30 for 22 and the configuration
      // keep 30.
      {{"compress", "db", "t", "c", "--level", "30"}, "--level needs a zstd level from -128 to 22"},
      {{"compress", "db", "t", "c", "--level=23"}, "--level needs a zstd level from -128 to 22"},
      {{"compress", "db", "t", "c", "-l", "-129"}, "--level needs a zstd level from -128 to 22"},
      {{"compress", "db", "t", "c", "--level"}, "--level needs a zstd level from -128 to 22"},
      {{"compress", "db", "t", "c", "--level="}, "--level needs a zstd level from -128 to 22"},
      {{"maintain", "db", "--time-limit", "-1"},
       "--time-limit needs a number of seconds from 0 to 3600"},
      {{"status", "db", "--chooser", "'a'"}, "--chooser only applies to compress"},
      {{"decompress", "db", "t", "c", "--level", "3"}, "--level only applies to compress"},
      {{"decompress", "db", "t"}, "decompress needs DB TABLE COLUMN"},
      {{"refresh", "db"}, "refresh needs DB TABLE"},
      {{"refresh", "db", "t", "c"}, "refresh needs DB TABLE"},
      {{"status", "db", "--bogus"}, "unknown option --bogus"},
      // Unknown options are named as given, also before a missing command.
      {{"-x"}, "unknown option -x"},
      {{"status", "db", "--bogus=3"}, "unknown option --bogus=3"},
      {{"status", "db", "-qv"}, "unknown option -qv"},
      {{"compress", "db", "t", "c", "--levels=3"}, "unknown option --levels=3"},
      {{"frobnicate", "-Z"}, "unknown option -Z"},
      {{"status", "db", "--quiet=yes"}, "--quiet takes no value"},
      {{"status", "db", "--force"}, "--force only applies to compress"},
      {{"maintain", "db", "--jobs", "-1"},
       "--jobs needs a number of threads from 0 (one per core) to 256"},
      {{"maintain", "db", "--jobs", "two"},
       "--jobs needs a number of threads from 0 (one per core) to 256"},
      // The extension's limit: refused here, before compress changes anything.
      {{"compress", "db", "t", "c", "--jobs", "300"},
       "--jobs needs a number of threads from 0 (one per core) to 256"},
      {{"status", "db", "--jobs", "2"}, "--jobs only applies to compress, maintain and recompress"},
      {{"maintain", "db", "--min-gain", "0.1"}, "--min-gain only applies to recompress"},
      {{"recompress", "db", "--min-gain", "0"}, "--min-gain needs a share from 0.001 to 0.9"},
      {{"recompress", "db", "--min-gain", "1"}, "--min-gain needs a share from 0.001 to 0.9"},
      {{"clean", "db", "--json"},
       "--json only applies to compress, maintain, recompress and status"},
      {{"clean", "db", "docs"}, "clean needs DB"},
      {{"clean", "db", "--vacuum"}, "--vacuum only applies to maintain"},
  };
  for (const auto& c : cases) {
    auto p = parse_options(c.args);
    // A refusal must leave no options behind, so a caller that tests the optional can't go on with
    // a half-parsed line.
    EXPECT_FALSE(p.options);
    EXPECT_EQ(p.error, c.error);
  }
}

}  // namespace
}  // namespace rowpack::cli

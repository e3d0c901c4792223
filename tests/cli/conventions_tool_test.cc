// The conventions of the command that scripts and people rely on: which
// stream carries what, -q, --json, the refusals that name the fix, and the
// words for what a run did.
#include <string>

#include "tool_fixture.h"

namespace {

using rowpack_test::contains;
using rowpack_test::run_tool;
using rowpack_test::run_tool_split;
using rowpack_test::SplitRun;
using rowpack_test::ToolRun;
using rowpack_test::ToolTest;

// The whole schema, to show that a refusal changed nothing.
constexpr const char* kSchema = "select group_concat(sql, ';') from sqlite_master";

// Standard output carries the results alone, standard error the progress
// (the expected time, each training, the rows done), which -q silences;
// nothing is coloured when NO_COLOR is set.
TEST_F(ToolTest, ProgressGoesToStandardErrorAndQuietSilencesIt) {
  make_docs(3000);
  run_sql(
      "create table copy(id integer primary key, body text); insert into copy select id, "
      "body from docs",
      false);
  const SplitRun r = run_tool_split("compress " + path_ + " docs body --chooser \"'all'\" -l 19",
                                    dir_.path("err"), "NO_COLOR=1");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  for (const char* result : {"enabled transparent compression of docs.body (level 19",
                             "reclaimed free space with VACUUM", "file size: "}) {
    EXPECT_TRUE(contains(r.out, result)) << result << "\n" << r.out;
    EXPECT_FALSE(contains(r.err, result)) << result << "\n" << r.err;
  }
  for (const char* progress :
       {"compressing ", " at level 19 takes ", "; at --level 3, ",
        "training dictionary for group 'all' from ", "compressed 3000 / 3000 rows"}) {
    EXPECT_TRUE(contains(r.err, progress)) << progress << "\n" << r.err;
    EXPECT_FALSE(contains(r.out, progress)) << progress << "\n" << r.out;
  }
  EXPECT_FALSE(contains(r.out + r.err, "\x1b")) << r.out << r.err;

  // The extension's log shows only errors, as without -v.
  const SplitRun quiet = run_tool_split("compress " + path_ + " copy body -q --level 3",
                                        dir_.path("quiet_err"), "ROWPACK_LOG=error");
  ASSERT_EQ(quiet.exit_code, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.err, "");
  EXPECT_TRUE(contains(quiet.out, "enabled transparent compression of copy.body")) << quiet.out;
  // Errors stay.
  const SplitRun failed =
      run_tool_split("compress " + path_ + " nope body -q", dir_.path("failed_err"));
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_TRUE(contains(failed.err, "rowpack: ")) << failed.err;
}

// `--chooser all`: the shell ate the quotes of an SQL string. An
// expression that names no column and does not parse, or names a column
// that does not exist, is refused with the way to write a constant group;
// one that names a column is refused with SQLite's words alone.
TEST_F(ToolTest, AChooserThatNamesNothingSaysHowAConstantGroupIsWritten) {
  make_docs(50);
  struct Case {
    std::string chooser;
    std::string message;
    bool hint;
  };
  const Case cases[] = {
      {"all", "--chooser all is not a valid SQL expression on docs: near \"all\": syntax error",
       true},
      {"logs", "--chooser logs is not a valid SQL expression on docs: no such column: logs", true},
      {"my group", "--chooser 'my group' is not a valid SQL expression on docs: near \"group\"",
       true},
      {"n +", "--chooser 'n +' is not a valid SQL expression on docs: near \")\": syntax error",
       false},
      {"\"body\" ||", "is not a valid SQL expression on docs: near \")\": syntax error", false},
  };
  const std::string schema = query(kSchema, false);
  for (const Case& c : cases) {
    ToolRun r = run_tool("compress " + path_ + " docs body --chooser " +
                         rowpack_test::shell_quote(c.chooser));
    EXPECT_EQ(r.exit_code, 1) << c.chooser << "\n" << r.output;
    EXPECT_TRUE(contains(r.output, c.message)) << c.chooser << "\n" << r.output;
    EXPECT_EQ(contains(r.output, "a constant group is written \""), c.hint) << c.chooser << "\n"
                                                                            << r.output;
  }
  ToolRun all = run_tool("compress " + path_ + " docs body --chooser all");
  EXPECT_TRUE(contains(all.output, "; a constant group is written \"'all'\"\n")) << all.output;
  EXPECT_EQ(query(kSchema, false), schema);
}

// Short values, too few for a dictionary: compression would make them
// larger. A sample says so before anything changes, with its figures;
// --force compresses them all the same.
TEST_F(ToolTest, ACompressionThatWouldGrowIsRefusedUnlessForced) {
  run_sql(
      "create table tags(id integer primary key, tag text);"
      "with recursive i(k) as (select 1 union all select k + 1 from i where k < 500) "
      "insert into tags select k, 't' || (k * 7919 % 1000) from i;",
      false);
  const std::string schema = query(kSchema, false);
  for (const char* extra : {"", " --chooser \"'[nodict]'\"", " --level 3 --json"}) {
    ToolRun r = run_tool("compress " + path_ + " tags tag" + extra);
    EXPECT_EQ(r.exit_code, 1) << extra << "\n" << r.output;
    EXPECT_TRUE(contains(r.output,
                         "rowpack: tags.tag would grow: its first 256 values compressed "
                         "at level "))
        << r.output;
    EXPECT_TRUE(contains(r.output, "without a dictionary take more room than before ("))
        << r.output;
    EXPECT_TRUE(contains(r.output, "; nothing was changed (--force compresses it anyway)"))
        << r.output;
    EXPECT_EQ(query(kSchema, false), schema) << extra;
  }
  ToolRun forced = run_tool("compress " + path_ + " tags tag --level 3 --force");
  EXPECT_EQ(forced.exit_code, 0) << forced.output;
  EXPECT_EQ(query("select count(*) from _tags_zstd where _tag_dict is not null"), "500");
  // Values that compress well pass the sample.
  make_docs(400);
  EXPECT_EQ(run_tool("compress " + path_ + " docs body --level 3").exit_code, 0);
}

// The last lines of decompress and recompress say what happened: the
// column's bytes before and after, never a "no gain" for a file that was
// meant to grow.
TEST_F(ToolTest, DecompressSaysWhatTheColumnTakesNow) {
  make_docs(2000);
  ASSERT_EQ(run_tool("compress " + path_ + " docs body --level 3").exit_code, 0);
  ToolRun r = run_tool("decompress " + path_ + " docs body");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(contains(r.output,
                       "decompressed docs.body; docs is a plain table again\n"
                       "decompressed "))
      << r.output;
  EXPECT_TRUE(contains(r.output, " stored into ")) << r.output;
  EXPECT_TRUE(contains(r.output, "\u00d7 larger)\n")) << r.output;
  EXPECT_FALSE(contains(r.output, "no gain")) << r.output;
}

// --json: one JSON document on standard output, with what was done, the
// figures and the exit code, also when the command fails.
TEST_F(ToolTest, JsonForScripts) {
  make_docs(3000);
  struct Case {
    std::string args;
    int exit_code;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"compress " + path_ + " docs body --level 3 --chooser \"'all'\" --json",
       0,
       {R"({"command":"compress","table":"docs","column":"body","enabled":true,"level":3,)",
        R"("chooser":"'all'","rows_written":)", R"("rows_pending":0,"rows_left":0,)",
        R"("reclaimed_with":"VACUUM",)", R"("dictionaries_trained":[{"id":1,"group":"all",)",
        R"("replaces":null,"why":"the group's first"}],"work_remains":false,"exit_code":0})"}},
      {"maintain " + path_ + " --json",
       0,
       {R"({"command":"maintain","columns":[{"table":"docs","column":"body","rows_pending":0}],)",
        R"("dictionaries_trained":[],)", R"("work_remains":false,"exit_code":0})"}},
      {"recompress " + path_ + " --json",
       0,
       {R"({"command":"recompress",)", R"("rows_compressed_again":0,)",
        R"("work_remains":false,"exit_code":0})"}},
      {"compress " + path_ + " docs body --level 5 --json",
       1,
       {R"({"command":"compress","error":"docs.body is already compressed with --level 3)",
        R"(","exit_code":1})"}},
      {"maintain " + dir_.path("missing.db") + " --json",
       1,
       {R"({"command":"maintain","error":"no such database file: )"}},
  };
  for (const Case& c : cases) {
    const SplitRun r = run_tool_split(c.args, dir_.path("err"));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.out << r.err;
    // One document, on one line, and nothing else.
    ASSERT_FALSE(r.out.empty()) << c.args << "\n" << r.err;
    EXPECT_EQ(r.out.front(), '{') << r.out;
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
    for (const std::string& field : c.fields) {
      EXPECT_TRUE(contains(r.out, field)) << c.args << "\n" << field << "\n" << r.out;
    }
  }
}

}  // namespace

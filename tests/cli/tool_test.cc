// The rowpack command run as a user runs it, on real database files.
#include <fstream>
#include <string>

#include "tool_fixture.h"

namespace {

using rowpack_test::run_tool;
using rowpack_test::shell_quote;
using rowpack_test::ToolRun;
using rowpack_test::ToolTest;

// Covers the whole path once: compress, compare with the untouched twin table, then status and a
// repeated compress. make_docs writes the same id and body to docs and originals, so originals
// stays the reference after docs has been rewritten.
TEST_F(ToolTest, CompressesAColumnReadsBackIdenticallyAndReportsStatus) {
  make_docs(3000);
  // The double quotes are for sh and the single quotes reach the tool, so the chooser is the SQL
  // literal 'all'. A constant puts all 3000 rows in one group, which is why status must show
  // exactly one dictionary.
  ToolRun r = run_tool("compress " + path_ + " docs body --chooser \"'all'\" --level 3");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("enabled transparent compression of docs.body"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("reclaimed free space with VACUUM"), std::string::npos) << r.output;
  // Only the presence of a ratio is checked, not its size, which depends on the data and the zstd
  // library.
  EXPECT_NE(r.output.find("\u00d7 smaller)"), std::string::npos) << r.output;

  // The extension has to be loaded here, because docs is now read through a view that decompresses
  // body.
  sqlite3* db = open(true);
  // The operator "is not" also counts a NULL on one side as a difference, where != would give NULL
  // and drop the row. A row missing from docs would escape this join, so the total is checked
  // next.
  EXPECT_EQ(scalar(db,
                   "select count(*) from docs d join originals o using (id) "
                   "where d.body is not o.body"),
            "0");
  EXPECT_EQ(scalar(db, "select count(*) from docs"), "3000");
  // A NULL in _body_dict marks a row stored uncompressed, so zero means that no row was left out.
  EXPECT_EQ(scalar(db, "select count(*) from _docs_zstd where _body_dict is null"), "0");
  sqlite3_close(db);

  ToolRun s = run_tool("status " + path_);
  ASSERT_EQ(s.exit_code, 0) << s.output;
  EXPECT_NE(s.output.find("docs.body: 3000 rows, 0 pending"), std::string::npos) << s.output;
  EXPECT_NE(s.output.find("dictionaries: 1"), std::string::npos) << s.output;
  EXPECT_NE(s.output.find("key all"), std::string::npos) << s.output;

  // A second run finds the column enabled and nothing to do.
  ToolRun again = run_tool("compress " + path_ + " docs body");
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_NE(again.output.find("already compressed"), std::string::npos) << again.output;
}

// Names in another case are the schema's, as in SQL; a chooser that leaves
// the first row out (NULL, the way to keep images uncompressed) is said,
// not refused, and the other rows are compressed.
TEST_F(ToolTest, NamesInAnotherCaseAndAChooserThatLeavesTheFirstRowOut) {
  // n equals id, from 1 to 600. The test n % 3 = 1 holds for 1, 4, ... 598: the first row and 200
  // rows in all, the number expected uncompressed below.
  make_docs(600);
  ToolRun r = run_tool("compress " + path_ +
                       " DOCS Body --level 3 --chooser \"case when n % 3 = 1 then null else "
                       "'[nodict]' end\"");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("returned NULL for the first row of docs; rows whose chooser value is "
                          "NULL stay uncompressed"),
            std::string::npos)
      << r.output;
  // The command was given DOCS and Body; the stored config must hold the spelling of the schema.
  EXPECT_EQ(query("select json_extract(config, '$.table') || '.' || json_extract(config, "
                  "'$.column') from _zstd_configs"),
            "docs.body");
  EXPECT_EQ(query("select count(*) from _docs_zstd where _body_dict is null"), "200");
  EXPECT_EQ(query("select count(*) from docs d join originals o using (id) "
                  "where d.body is not o.body"),
            "0");
  ToolRun back = run_tool("decompress " + path_ + " Docs BODY");
  ASSERT_EQ(back.exit_code, 0) << back.output;
  // Read without the extension: after decompress, docs must be an ordinary table again, not a
  // view.
  EXPECT_EQ(query("select type from sqlite_master where name = 'docs'", false), "table");
}

// Exit code 10 means that rows are still waiting and 0 that nothing is left to do, so a script can
// loop on it.
TEST_F(ToolTest, MaintainExitCodeTellsWhetherWorkRemains) {
  make_docs(400);
  // Enabling through SQL leaves the rows pending for maintain. The 400 bodies, each well over 100
  // bytes, come to more than 40,000 bytes against a step of 2000, so a single step cannot finish
  // them. The doubled quotes are SQL escapes: the stored chooser is '[nodict]' with single quotes.
  sqlite3* db = open(true);
  EXPECT_EQ(scalar(db,
                   "select zstd_enable_transparent('{\"table\":\"docs\",\"column\":\"body\","
                   "\"compression_level\":3,\"dict_chooser\":\"''[nodict]''\","
                   "\"incremental_compression_step_bytes\":2000}')"),
            "Done!");
  sqlite3_close(db);
  // A zero time limit stops after the first chunk-sized step of work.
  ToolRun first = run_tool("maintain " + path_ + " --time-limit 0");
  EXPECT_EQ(first.exit_code, 10) << first.output;
  EXPECT_NE(
      first.output.find("rows wait for the next maintenance run: the time limit (0s) ran out"),
      std::string::npos)
      << first.output;
  ToolRun rest = run_tool("maintain " + path_);
  EXPECT_EQ(rest.exit_code, 0) << rest.output;
  EXPECT_NE(rest.output.find("all maintenance work done"), std::string::npos);
}

TEST_F(ToolTest, FailuresAreShortClearAndChangeNothing) {
  make_docs(50);
  struct Case {
    std::string args;
    int exit_code;
    std::string message;
  };
  // Exit code 1 is for requests that fail against the database or its file, 2 for a command line
  // that is itself wrong. The first row has n = 1, so n || 'x' gives 1x, which is malformed JSON;
  // sh turns \$ into a plain $ before the tool sees the path.
  const Case cases[] = {
      {"compress " + dir_.path("missing.db") + " docs body", 1, "no such database file"},
      {"compress " + path_ + " nope body", 1, "Table nope doesn't exist"},
      {"compress " + path_ + " docs nope", 1, "Column nope does not exist in docs"},
      {"compress " + path_ + " docs n", 1, "affinity must be text or blob"},
      // The real cause, not SQLite's generic last link.
      {"compress " + path_ + " clash body", 1,
       "Could not add dictid column: duplicate column name: _body_dict"},
      // Chooser mistakes in a command-line user's terms, with SQLite's words.
      {"compress " + path_ + " docs body --chooser " + shell_quote("nosuchcol"), 1,
       "--chooser nosuchcol is not a valid SQL expression on docs: no such column: nosuchcol"},
      {"compress " + path_ + " docs body --chooser \"zeroblob(n)\"", 1,
       "--chooser 'zeroblob(n)' returned a blob for the first row of docs, but a group name is "
       "text or a number: e.g. --chooser 'hex(zeroblob(n))'"},
      {"compress " + path_ + " docs body --chooser \"json_extract(n || 'x', '\\$.a')\"", 1,
       "fails on the first row of docs: malformed JSON"},
      {"", 2, "rowpack: no command given\n\nusage: rowpack COMMAND"},
      {"maintain " + path_ + " --load 1e-7", 2, "--load needs a number from 0.01 to 1"},
      {"compress " + path_ + " docs", 2, "compress needs DB TABLE COLUMN"},
      {"decompress " + path_ + " docs body", 1, "Column body of docs is not compressed"},
      {"decompress " + dir_.path("missing.db") + " docs body", 1, "no such database file"},
      {"decompress " + path_ + " docs", 2, "decompress needs DB TABLE COLUMN"},
      {"refresh " + path_ + " docs", 1, "Table docs is not compressed"},
      {"refresh " + path_, 2, "refresh needs DB TABLE"},
  };
  // This table already owns the name _body_dict that compression wants to add. It must exist
  // before the schema is recorded, or the final comparison would fail.
  run_sql("create table clash(id integer primary key, body text, _body_dict integer)", false);
  sqlite3* db = open(false);
  // The cases share one file, so a single comparison after the loop catches a schema change left
  // by whichever case made it. It covers table and view definitions, not row contents.
  std::string schema_before = scalar(db, "select group_concat(sql, ';') from sqlite_master");
  sqlite3_close(db);
  for (const auto& c : cases) {
    ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
    // The internal cause chain is not shown to users.
    EXPECT_EQ(r.output.find("Caused by"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("SQL logic error"), std::string::npos) << r.output;
  }
  db = open(false);
  EXPECT_EQ(scalar(db, "select group_concat(sql, ';') from sqlite_master"), schema_before);
  sqlite3_close(db);
}

TEST_F(ToolTest, HelpAndVersion) {
  struct Case {
    std::string args;
    std::string output;
  };
  // The expected version text stops after "SQLite 3." so that it holds for each 3.x library. No
  // database is created: these options must work without one.
  const Case cases[] = {
      {"--version", "rowpack " ROWPACK_VERSION " (SQLite 3."},
      {"-V", "rowpack " ROWPACK_VERSION " (SQLite 3."},
      {"--help", "usage: rowpack COMMAND DB"},
      {"maintain --help", "usage: rowpack maintain DB [options]"},
      {"help compress", "usage: rowpack compress DB TABLE COLUMN [options]"},
  };
  for (const auto& c : cases) {
    ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, 0) << c.args << "\n" << r.output;
    // Calling rfind with position 0 can match only at the start, so this is a prefix test. Since
    // output includes stderr, a warning printed first would fail it.
    EXPECT_EQ(r.output.rfind(c.output, 0), 0u) << c.args << "\n" << r.output;
  }
}

// The version printed is the one the repository's VERSION file holds, the
// place the packages take theirs from too.
TEST_F(ToolTest, VersionComesFromTheVersionFile) {
  // The file is read when the test runs, whereas HelpAndVersion compares with a version compiled
  // into the test. A tool built with an outdated number therefore fails here.
  std::ifstream file(ROWPACK_VERSION_FILE);
  std::string version;
  ASSERT_TRUE(std::getline(file, version)) << ROWPACK_VERSION_FILE;
  ASSERT_FALSE(version.empty());
  for (const char* option : {"--version", "-V"}) {
    ToolRun r = run_tool(option);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.rfind("rowpack " + version + " (SQLite ", 0), 0u) << option << r.output;
  }
}

// What users type out of habit: attached values, short forms; an unknown
// option is named as given, with the way to the help.
TEST_F(ToolTest, OptionSpellingsOnTheCommandLine) {
  make_docs(300);
  ToolRun r = run_tool("compress " + path_ + " docs body --level=3 -j 1 -q --chooser=\"'all'\"");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Reading the stored config shows that the attached values were parsed, not merely accepted. The
  // chooser keeps its single quotes because it is stored as an SQL expression.
  EXPECT_EQ(query("select json_extract(config, '$.compression_level') || ' ' || "
                  "json_extract(config, '$.dict_chooser') from _zstd_configs"),
            "3 'all'");
  struct Case {
    std::string args;
    std::string output;
  };
  // These outputs are compared whole, so an extra line fails the case. In the last one, column n
  // would be refused for its affinity with exit code 1; getting 2 shows that the level is checked
  // first.
  const Case cases[] = {
      {"status " + path_ + " -x", "rowpack: unknown option -x\n(see rowpack --help)\n"},
      {"-x", "rowpack: unknown option -x\n(see rowpack --help)\n"},
      {"compress " + path_ + " docs n --level 30",
       "rowpack: --level needs a zstd level from -128 to 22\n(see rowpack --help)\n"},
  };
  for (const Case& c : cases) {
    ToolRun bad = run_tool(c.args);
    EXPECT_EQ(bad.exit_code, 2) << c.args;
    EXPECT_EQ(bad.output, c.output) << c.args;
  }
  // Refused at the option: the column n was not touched.
  EXPECT_EQ(query("select count(*) from _zstd_configs"), "1");
}

}  // namespace

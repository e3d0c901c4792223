// rowpack status on a group table that someone else wrote into.
#include <string>

#include "tool_fixture.h"

namespace {

using rowpack_test::contains;
using rowpack_test::run_tool;
using rowpack_test::ToolRun;
using rowpack_test::ToolTest;

// A field of _zstd_group_dicts that holds no whole number (a hand edit, a
// tool) is named in a warning, with its table and group; the group is shown
// without what the field would tell, every other group in full, and the
// exit code is that of a status that could be read. A date is not read as
// the year's number of seconds. The command's maintenance goes on beside
// such a row, as the extension's does.
TEST_F(ToolTest, StatusWarnsOfAnUnreadableFieldOfTheGroupTableAndShowsTheRest) {
  make_docs(3000);
  run_sql(
      "select zstd_enable_transparent('{\"table\": \"docs\", \"column\": \"body\", "
      "\"compression_level\": 3, \"dict_chooser\": \"case when n % 2 = 0 then ''even'' else "
      "''odd'' end\", \"min_dict_size_bytes_for_training\": 1000, \"dict_size_ratio\": 0.01}')");
  ASSERT_EQ(run_tool("maintain " + path_ + " --until-done").exit_code, 0);
  ASSERT_EQ(query("select count(*) from _zstd_group_dicts where typeof(trained_at) = 'integer'"),
            "2");
  const std::string as_maintained =
      "update _zstd_group_dicts set trained_at = unixepoch(), base_before = " +
      query("select base_before from _zstd_group_dicts where chooser_key = 'odd'") +
      " where chooser_key = 'odd'";

  struct Case {
    std::string field;
    std::string value;  // SQL
    std::string warning;
    std::string json;  // what the group's JSON says instead of the field's figure
  };
  const Case cases[] = {
      {"trained_at", "'yesterday'",
       "trained_at holds 'yesterday', not a whole number of seconds; the dictionary's age is not "
       "shown",
       R"("trained_at":null,"age_seconds":null},"drift_suspected":false,)"},
      {"trained_at", "'2024-01-01'", "trained_at holds '2024-01-01', not a whole number",
       R"("trained_at":null,"age_seconds":null},)"},
      {"trained_at", "1700000000.5", "trained_at holds 1700000000.5, not a whole number", ""},
      {"base_before", "'n/a'",
       "base_before holds 'n/a', not a whole number of bytes; drift is not judged",
       R"("drift_suspected":null,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + " = " + c.value);
    run_sql(as_maintained);
    run_sql("update _zstd_group_dicts set " + c.field + " = " + c.value +
            " where chooser_key = 'odd'");
    const std::string problem = "_zstd_group_dicts, group 'odd': " + c.warning;
    const std::string warning = "rowpack: warning: " + problem;

    ToolRun text = run_tool("status " + path_);
    EXPECT_EQ(text.exit_code, 0) << text.output;
    EXPECT_TRUE(contains(text.output, warning)) << text.output;
    EXPECT_TRUE(contains(text.output, "group 'odd': 1500 rows (0 pending)")) << text.output;
    EXPECT_TRUE(contains(text.output, "group 'even': 1500 rows (0 pending)")) << text.output;
    size_t ages = 0;
    for (size_t at = text.output.find(" s ago)"); at != std::string::npos;
         at = text.output.find(" s ago)", at + 1)) {
      ++ages;
    }
    EXPECT_EQ(ages, c.field == "trained_at" ? 1u : 2u) << text.output;

    ToolRun json = run_tool("status " + path_ + " --json");
    EXPECT_EQ(json.exit_code, 0) << json.output;
    EXPECT_TRUE(contains(json.output, warning)) << json.output;
    const size_t odd = json.output.find(R"({"key":"odd",)");
    ASSERT_NE(odd, std::string::npos) << json.output;
    EXPECT_TRUE(contains(json.output.substr(odd), c.json)) << json.output;
    EXPECT_TRUE(contains(json.output.substr(odd), R"("problems":[")" + problem)) << json.output;
    EXPECT_TRUE(contains(json.output, R"({"key":"even","rows":1500,"pending":0,)")) << json.output;
  }

  // The command's maintenance reads the same row to decide on retraining.
  run_sql("insert into docs(id, body, n) select id + 10000, body, 1 from originals where id <= 50");
  ToolRun maintain = run_tool("maintain " + path_);
  EXPECT_EQ(maintain.exit_code, 0) << maintain.output;
  EXPECT_EQ(query("select count(*) from _docs_zstd where _body_dict is null"), "0");
}

}  // namespace

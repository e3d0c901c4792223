// Two `rowpack compress` of one column started together: both find it not
// enabled, and the one that enables it second finds it enabled by then. The
// command runs in-process here, and the other run's enabling is put exactly
// in that gap, which no pair of processes can be timed to hit every time.
#include <filesystem>
#include <string>
#include <vector>

#include "commands.h"
#include "database.h"
#include "options.h"
#include "tool_fixture.h"

namespace {

using rowpack_test::contains;
using rowpack_test::ToolTest;

TEST_F(ToolTest, CompressCarriesOnWithAColumnAnotherRunEnabledFirst) {
  const std::string extension =
      (std::filesystem::path(ROWPACK_TOOL_PATH).parent_path() / "librowpack").string();
  ASSERT_EQ(rowpack_test::set_env("ROWPACK_EXTENSION", extension.c_str()), 0);
  ASSERT_EQ(rowpack_test::set_env("ROWPACK_LOG", "error"), 0);
  struct Case {
    int other_level;                // the other run's, with the placeholder group
    std::vector<std::string> args;  // this run's options
    std::string failure;            // empty: this run carries on and compresses
  };
  const Case cases[] = {
      {3, {"--level", "3", "--chooser", "'[nodict]'"}, ""},
      {5, {}, ""},  // no settings asked for: the other run's stand
      {5, {"--level", "3"}, "docs.body is already compressed with --level 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("other run's level " + std::to_string(c.other_level));
    std::filesystem::remove(path_);
    make_docs(300);
    std::vector<std::string> args = {"compress", path_, "docs", "body"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const rowpack::cli::ParseOutcome parsed = rowpack::cli::parse_options(args);
    ASSERT_TRUE(parsed.options) << parsed.error;
    const auto other_run = [&] {
      run_sql(
          "select zstd_enable_transparent(json_object('table', 'docs', 'column', 'body', "
          "'compression_level', " +
          std::to_string(c.other_level) + ", 'dict_chooser', '''[nodict]'''))");
    };

    testing::internal::CaptureStdout();
    int exit_code = -1;
    std::string failure;
    try {
      exit_code = rowpack::cli::run_compress(*parsed.options, other_run);
    } catch (const rowpack::cli::Failure& f) {
      failure = f.message;
    }
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_EQ(query("select count(*) from _zstd_configs"), "1");
    EXPECT_EQ(query("select json_extract(config, '$.compression_level') from _zstd_configs"),
              std::to_string(c.other_level));
    EXPECT_EQ(query("select count(*) from docs d join originals o using (id) "
                    "where d.body is not o.body"),
              "0");
    if (!c.failure.empty()) {
      EXPECT_TRUE(contains(failure, c.failure)) << failure << "\n" << output;
      continue;
    }
    EXPECT_EQ(failure, "");
    EXPECT_EQ(exit_code, 0) << output;
    EXPECT_TRUE(contains(output,
                         "docs.body was enabled by another run meanwhile; compressing "
                         "pending rows"))
        << output;
    EXPECT_EQ(query("select count(*) from _docs_zstd where _body_dict is null"), "0");
  }
}

}  // namespace

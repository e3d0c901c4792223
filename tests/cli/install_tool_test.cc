// The command as `cmake --install` lays it out: it finds the extension and
// the project's SQLite in its prefix, with no help from the build tree.
#include <filesystem>
#include <string>

#include "tool_fixture.h"

namespace {

using rowpack_test::contains;
using rowpack_test::run_command;
using rowpack_test::ToolRun;
using rowpack_test::ToolTest;

TEST_F(ToolTest, InstalledCommandFindsItsLibraryInThePrefix) {
  if (!rowpack_test::target_program_prefix().empty()) {
    GTEST_SKIP() << "the installed command of a cross build runs on its target";
  }
  const std::string prefix = dir_.path("prefix");
  ToolRun install = run_command(std::string(ROWPACK_CMAKE_COMMAND) + " --install " +
                                ROWPACK_BUILD_DIR + " --prefix " + prefix);
  ASSERT_EQ(install.exit_code, 0) << install.output;
  make_docs(300);

  // Nothing from the build tree: no ROWPACK_EXTENSION, no library path.
  const std::string clean = "env -u ROWPACK_EXTENSION -u LD_LIBRARY_PATH ROWPACK_LOG=warn ";
  const std::string installed = prefix + "/bin/rowpack";
  ToolRun version = run_command(clean + installed + " --version");
  EXPECT_EQ(version.exit_code, 0) << version.output;
  EXPECT_TRUE(contains(version.output, "(SQLite 3.52.")) << version.output;
  ToolRun compress = run_command(clean + installed + " compress " + path_ + " docs body --level 3");
  EXPECT_EQ(compress.exit_code, 0) << compress.output;
  EXPECT_EQ(query("select count(*) from docs d join originals o using (id) "
                  "where d.body is not o.body"),
            "0");

  // A copy elsewhere says where it looked and what to set.
  const std::string elsewhere = dir_.path("elsewhere");
  std::filesystem::create_directory(elsewhere);
  std::filesystem::copy_file(installed, elsewhere + "/rowpack");
  const std::string copy = "LD_LIBRARY_PATH=" + prefix + "/lib/rowpack " + elsewhere + "/rowpack";
  ToolRun lost = run_command(clean + copy + " status " + path_);
  EXPECT_EQ(lost.exit_code, 1) << lost.output;
  EXPECT_TRUE(
      contains(lost.output, "cannot find the rowpack extension: no librowpack.so in " + elsewhere))
      << lost.output;
  EXPECT_TRUE(contains(lost.output, "set ROWPACK_EXTENSION to the library's path")) << lost.output;
  ToolRun told = run_command(clean + "ROWPACK_EXTENSION=" + prefix + "/lib/librowpack.so " + copy +
                             " status " + path_);
  EXPECT_EQ(told.exit_code, 0) << told.output;
  EXPECT_TRUE(contains(told.output, "docs.body: 300 rows, 0 pending")) << told.output;
}

}  // namespace

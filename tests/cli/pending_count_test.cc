// The pending count of `rowpack status` and the work of `rowpack maintain`
// must agree: values that maintenance leaves as they are (NULLs, numbers, a
// blob in a text column) are not pending, in the column's figure nor in its
// groups', which add up to it.
#include <string>

#include "tool_fixture.h"

namespace {

using rowpack_test::run_tool;
using rowpack_test::ToolRun;

TEST(PendingCount, StatusCountsOnlyWhatMaintenanceCompresses) {
#if defined(_WIN32)
  GTEST_SKIP() << "runs the tool through a POSIX sh command line";
#endif
  rowpack_test::ScratchDir dir;
  const std::string path = dir.path("mixed.db");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  const std::string setup =
      "create table notes (id integer primary key, body text);"
      "insert into notes values (1, 'first note'), (2, 'second note'), (3, null),"
      "  (4, x'89504e470d0a1a0a0000000d49484452'), (5, x'');"
      "create table plain as select * from notes;";
  ASSERT_EQ(sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  // Two short texts grow when compressed: --force, as counting is tested.
  ToolRun compress =
      run_tool("compress " + path + " notes body --chooser \"'[nodict]'\" --level 3 --force");
  ASSERT_EQ(compress.exit_code, 0) << compress.output;
  EXPECT_EQ(compress.output.find("stay uncompressed"), std::string::npos) << compress.output;
  const auto expect_status = [&](const std::string& rows, const std::string& pending) {
    ToolRun status = run_tool("status " + path);
    ASSERT_EQ(status.exit_code, 0) << status.output;
    EXPECT_NE(status.output.find("notes.body: " + rows + " rows, " + pending + " pending"),
              std::string::npos)
        << status.output;
    EXPECT_NE(status.output.find("group '[nodict]': " + rows + " rows (" + pending + " pending)"),
              std::string::npos)
        << status.output;
    ToolRun json = run_tool("status " + path + " --json");
    ASSERT_EQ(json.exit_code, 0) << json.output;
    const std::string counts = "\"rows\":" + rows + ",\"pending\":" + pending + ",";
    EXPECT_NE(json.output.find("\"column\":\"body\"," + counts), std::string::npos) << json.output;
    EXPECT_NE(json.output.find("\"key\":\"[nodict]\"," + counts), std::string::npos) << json.output;
  };
  expect_status("5", "0");

  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_enable_load_extension(db, 1);
  const std::string ext =
      (std::filesystem::path(ROWPACK_TOOL_PATH).parent_path() / "librowpack").string();
  ASSERT_EQ(sqlite3_load_extension(db, ext.c_str(), nullptr, nullptr), SQLITE_OK);
  const std::string later =
      "insert into notes values (6, 'a note written later');"
      "insert into plain values (6, 'a note written later');";
  ASSERT_EQ(sqlite3_exec(db, later.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  expect_status("6", "1");
  ToolRun maintain = run_tool("maintain " + path);
  EXPECT_EQ(maintain.exit_code, 0) << maintain.output;
  expect_status("6", "0");

  // Read through the view with the extension, exactly as stored before.
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "select count(*) from notes n join plain p using (id) where "
                               "n.body is not p.body or typeof(n.body) != typeof(p.body)",
                               -1, &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW) << sqlite3_errmsg(db);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace

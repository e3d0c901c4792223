// The rowpack command run as a user runs it, on real database files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <array>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "../portable.h"
#include "../scratch_dir.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int exit_code;
  std::string output;  // stdout and stderr together
};

ToolRun run_tool(const std::string& args) {
#if defined(_WIN32)
  return {-1, "not run: " + args};  // the fixture skips every case first
#else
  std::string cmd = std::string("ROWPACK_LOG=warn ") + rowpack_test::target_program_prefix() +
                    ROWPACK_TOOL_PATH + " " + args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
#endif
}

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    GTEST_SKIP() << "runs the tool through a POSIX sh command line (VAR=value prefix, 2>&1) "
                    "and reads its exit status with sys/wait.h";
#endif
    path_ = dir_.path("docs.db");
  }

  sqlite3* open(bool load) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    if (load) {
      sqlite3_enable_load_extension(db, 1);
      std::string ext = (fs::path(ROWPACK_TOOL_PATH).parent_path() / "librowpack").string();
      char* err = nullptr;
      EXPECT_EQ(sqlite3_load_extension(db, ext.c_str(), nullptr, &err), SQLITE_OK)
          << (err ? err : "");
      sqlite3_free(err);
    }
    return db;
  }

  static void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "") << " in " << sql;
    sqlite3_free(err);
  }

  static std::string scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0)) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return out;
  }

  // Log-like rows that share structure, as compressible as real ones.
  void make_docs(int rows) {
    sqlite3* db = open(false);
    exec(db,
         "create table docs(id integer primary key, body text, n integer);"
         "create table originals(id integer primary key, body text);");
    std::mt19937 rng(7);
    const char* levels[] = {"INFO", "WARN", "ERROR", "DEBUG"};
    const char* services[] = {"auth", "billing", "search", "storage", "gateway"};
    exec(db, "begin");
    for (int i = 1; i <= rows; ++i) {
      std::string body = "{\"ts\":\"2026-12-" + std::to_string(10 + i % 20) +
                         "T10:" + std::to_string(rng() % 60) + ":00Z\",\"level\":\"" +
                         levels[rng() % 4] + "\",\"service\":\"" + services[rng() % 5] +
                         "\",\"request\":" + std::to_string(rng()) + ",\"message\":\"user " +
                         std::to_string(rng() % 1000) + " fetched page " +
                         std::to_string(rng() % 50) + " of the catalogue in " +
                         std::to_string(rng() % 900) + " ms\",\"tags\":[\"web\",\"v2\"]}";
      std::string v = "(" + std::to_string(i) + ", '" + body + "'";
      exec(db, "insert into docs values " + v + ", " + std::to_string(i) + ")");
      exec(db, "insert into originals values " + v + ")");
    }
    exec(db, "commit");
    sqlite3_close(db);
  }

  rowpack_test::ScratchDir dir_;
  std::string path_;
};

TEST_F(ToolTest, CompressesAColumnReadsBackIdenticallyAndReportsStatus) {
  make_docs(3000);
  ToolRun r = run_tool("compress " + path_ + " docs body --chooser \"'all'\" --level 3");
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("enabled transparent compression of docs.body"), std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("reclaimed free space with VACUUM"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("x smaller"), std::string::npos) << r.output;

  sqlite3* db = open(true);
  EXPECT_EQ(scalar(db,
                   "select count(*) from docs d join originals o using (id) "
                   "where d.body is not o.body"),
            "0");
  EXPECT_EQ(scalar(db, "select count(*) from docs"), "3000");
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

TEST_F(ToolTest, MaintainExitCodeTellsWhetherWorkRemains) {
  make_docs(400);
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
  const Case cases[] = {
      {"compress " + dir_.path("missing.db") + " docs body", 1, "no such database file"},
      {"compress " + path_ + " nope body", 1, "Table nope doesn't exist"},
      {"compress " + path_ + " docs nope", 1, "Column nope does not exist in docs"},
      {"compress " + path_ + " docs n", 1, "affinity must be text or blob"},
      {"compress " + path_ + " docs body --chooser " + shell_quote("nosuchcol"), 1,
       "Dict chooser expression does not seem to be valid"},
      {"compress " + path_ + " docs", 2, "compress needs DB TABLE COLUMN"},
  };
  sqlite3* db = open(false);
  std::string schema_before = scalar(db, "select group_concat(sql, ';') from sqlite_master");
  sqlite3_close(db);
  for (const auto& c : cases) {
    ToolRun r = run_tool(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args << "\n" << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << c.args << "\n" << r.output;
    // The internal cause chain is not shown to users.
    EXPECT_EQ(r.output.find("Caused by"), std::string::npos) << r.output;
  }
  db = open(false);
  EXPECT_EQ(scalar(db, "select group_concat(sql, ';') from sqlite_master"), schema_before);
  sqlite3_close(db);
}

}  // namespace

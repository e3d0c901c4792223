// Runs the rowpack command as a user runs it, on real database files, and
// looks at the files with the host SQLite afterwards.
#pragma once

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

namespace rowpack_test {

struct ToolRun {
  int exit_code;
  std::string output;  // stdout and stderr together
};

// A POSIX sh command line, its output and exit code; `redirect` says where
// its standard error goes.
inline ToolRun run_command(const std::string& cmd, const std::string& redirect = "2>&1") {
#if defined(_WIN32)
  return {-1, "not run: " + cmd};  // the fixture skips every case first
#else
  FILE* p = popen((cmd + " " + redirect).c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
#endif
}

// A tool that never ends fails its test (exit code 124) instead of hanging
// the suite.
inline ToolRun run_tool(const std::string& args) {
  return run_command(std::string("ROWPACK_LOG=warn timeout 300 ") + target_program_prefix() +
                     ROWPACK_TOOL_PATH + " " + args);
}

inline std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

// A run whose standard output and standard error are kept apart.
struct SplitRun {
  int exit_code;
  std::string out;
  std::string err;
};

inline SplitRun run_tool_split(const std::string& args, const std::string& err_path,
                               const std::string& env = "") {
  // `env` (VAR=value ...) comes last, so that it can set ROWPACK_LOG too.
  const ToolRun r = run_command("ROWPACK_LOG=warn " + env + " timeout 300 " +
                                    target_program_prefix() + ROWPACK_TOOL_PATH + " " + args,
                                "2>" + shell_quote(err_path));
  std::string err;
  if (FILE* f = std::fopen(err_path.c_str(), "rb")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) err.append(buf.data(), n);
    std::fclose(f);
  }
  return {r.exit_code, r.output, err};
}

inline bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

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
      std::string ext =
          (std::filesystem::path(ROWPACK_TOOL_PATH).parent_path() / "librowpack").string();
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

  // One statement on a fresh connection, for the steps between two runs.
  std::string query(const std::string& sql, bool load = true) {
    sqlite3* db = open(load);
    std::string out = scalar(db, sql);
    sqlite3_close(db);
    return out;
  }
  void run_sql(const std::string& sql, bool load = true) {
    sqlite3* db = open(load);
    exec(db, sql);
    sqlite3_close(db);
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

  ScratchDir dir_;
  std::string path_;
};

}  // namespace rowpack_test

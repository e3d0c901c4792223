// The process logger as hosts see it. Only the first load in a process
// installs the logger, so every case runs in a process of its own: the host
// shell with a controlled environment, or a re-executed copy of this binary.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "../portable.h"
#include "sqlite_fixture.h"

namespace rowpack_test {
namespace {

std::string sh_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct ShellRun {
  std::string out;
  std::string err;
};

// Runs the host shell on an in-memory database: loads the extension, runs
// `select 1;` and prints the variable as the shell's children inherit it.
// `env_args` goes to env(1) after the write-style variable is removed
// ("-u NAME" options must come before any NAME=value).
ShellRun run_shell(const std::string& env_args) {
  std::string err_path =
      testing::TempDir() + "rowpack_logging_" + std::to_string(getpid()) + ".err";
  std::string command = "env -u ROWPACK_LOG_STYLE " + env_args + " " + target_program_prefix() +
                        sh_quoted(ROWPACK_SQLITE_SHELL) +
                        " :memory: " + sh_quoted(std::string(".load ") + ROWPACK_EXTENSION_PATH) +
                        " 'select 1;' '.shell echo ROWPACK_LOG=:$ROWPACK_LOG:' 2>" +
                        sh_quoted(err_path);
  ShellRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "popen: " << command;
    return run;
  }
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  std::ifstream err_file(err_path, std::ios::binary);
  run.err.assign(std::istreambuf_iterator<char>(err_file), {});
  std::remove(err_path.c_str());
  return run;
}

// One plain log line as a regex; `level` is already padded to 5.
std::string line_regex(const std::string& level, const std::string& target,
                       const std::string& message) {
  return R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )" + level + " " + target + R"(\] )" + message + "\n";
}
const std::string kInitialized =
    line_regex("INFO ", "rowpack::create_extension", R"(\[rowpack\] initialized)");
const std::string kInvalidating =
    line_regex("DEBUG", "rowpack::dict_management", "Invalidating dict caches");

struct ProcessCase {
  std::string name;
  std::string env_args;
  std::string stderr_regex;  // the whole of standard error
  std::string variable;      // ROWPACK_LOG as the host's children see it
};

void PrintTo(const ProcessCase& c, std::ostream* os) { *os << c.name; }

class HostShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(_WIN32)
    GTEST_SKIP() << "starts the host shell through a POSIX sh command line (env -u, sh quoting, "
                    "a .shell child)";
#endif
  }
};

class ProcessLogging : public HostShellTest, public ::testing::WithParamInterface<ProcessCase> {};

TEST_P(ProcessLogging, WritesWhatTheVariableAdmits) {
  const ProcessCase& c = GetParam();
  ShellRun run = run_shell(c.env_args);
  EXPECT_TRUE(std::regex_match(run.err, std::regex(c.stderr_regex))) << "stderr:\n"
                                                                     << run.err << "expected:\n"
                                                                     << c.stderr_regex;
  EXPECT_NE(run.out.find("ROWPACK_LOG=:" + c.variable + ":\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("1\n"), std::string::npos) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Variable, ProcessLogging,
    ::testing::Values(
        // Missing: set to INFO for the rest of the process; debug lines are
        // not written.
        ProcessCase{"Unset", "-u ROWPACK_LOG", kInitialized, "INFO"},
        ProcessCase{"NotUtf8", "ROWPACK_LOG=\"$(printf '\\377')\"", kInitialized, "INFO"},
        // Set but empty: left alone, and only errors pass.
        ProcessCase{"Empty", "ROWPACK_LOG=", "", ""},
        ProcessCase{"Debug", "ROWPACK_LOG=debug", kInvalidating + kInitialized, "debug"},
        ProcessCase{"TargetAndRegex", "ROWPACK_LOG=rowpack::dict_management=debug,info/dict",
                    kInvalidating, "rowpack::dict_management=debug,info/dict"},
        ProcessCase{"TooManySlashes", "ROWPACK_LOG=a/b/c",
                    R"(warning: invalid logging spec 'a/b/c', ignoring it \(too many '/'s\))"
                    "\n",
                    "a/b/c"},
        ProcessCase{"InvalidLevel", "ROWPACK_LOG=rowpack=verbose",
                    "warning: invalid logging spec 'verbose', ignoring it\n", "rowpack=verbose"}),
    [](const auto& info) { return info.param.name; });

using ProcessLogLine = HostShellTest;

// The time stamp is the current time in UTC, whatever the local zone.
TEST_F(ProcessLogLine, StampsTheCurrentUtcTime) {
  std::time_t before = std::time(nullptr);
  ShellRun run = run_shell("ROWPACK_LOG=info TZ=XYZ-14");
  std::time_t after = std::time(nullptr);
  std::tm t{};
  char rest[64] = {};
  ASSERT_EQ(std::sscanf(run.err.c_str(), "[%4d-%2d-%2dT%2d:%2d:%2dZ %63[^\n]", &t.tm_year,
                        &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min, &t.tm_sec, rest),
            7)
      << run.err;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  std::time_t stamped = utc_seconds(&t);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
  EXPECT_STREQ(rest, "INFO  rowpack::create_extension] [rowpack] initialized");
}

TEST_F(ProcessLogLine, ColoursOnlyWhenAsked) {
  ShellRun run = run_shell("ROWPACK_LOG=info ROWPACK_LOG_STYLE=always");
  EXPECT_NE(run.err.find('\x1b'), std::string::npos) << run.err;
  std::string plain = std::regex_replace(run.err, std::regex("\x1b\\[[0-9;]*m"), "");
  EXPECT_TRUE(std::regex_match(plain, std::regex(kInitialized))) << plain;

  // Standard error is a file here, so the automatic style is plain.
  run = run_shell("ROWPACK_LOG=info ROWPACK_LOG_STYLE=auto");
  EXPECT_TRUE(std::regex_match(run.err, std::regex(kInitialized))) << run.err;
}

// The children below re-execute this binary, so each starts without a
// logger even when the whole suite runs in one process.
class LoggingDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runs_target_programs_directly()) {
      GTEST_SKIP() << "re-executes the test program, which this machine runs only through "
                      "the emulator";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

TEST_F(LoggingDeathTest, FirstLoadInAProcessWins) {
  EXPECT_EXIT(
      {
        set_env("ROWPACK_LOG", "info");
        // Kept open: closing the last connection that loaded the library
        // unloads it, and its logger with it.
        Db first;
        set_env("ROWPACK_LOG", "off");
        Db second;
        // A valid value is never overwritten.
        const char* kept = std::getenv("ROWPACK_LOG");
        std::exit(kept != nullptr && std::string(kept) == "off" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      // "\s+" crosses the line end (CRLF on Windows, where googletest's own
      // regex engine never lets "." match a line feed).
      R"(\[rowpack\] initialized\s+.*\[rowpack\] initialized)");
}

// Loads racing on several threads all find the logger in place when they
// log, and their lines arrive whole.
TEST_F(LoggingDeathTest, ConcurrentFirstLoadsAllLog) {
  constexpr int kThreads = 8;
  std::string path = testing::TempDir() + "rowpack_race_" + std::to_string(getpid()) + ".err";
  EXPECT_EXIT(
      {
        set_env("ROWPACK_LOG", "info");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 2) < 0) std::exit(100);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) threads.emplace_back([] { Db db; });
        for (auto& t : threads) t.join();
        std::ifstream in(path);
        std::string line;
        int whole_lines = 0;
        while (std::getline(in, line)) {
          if (std::regex_match(line + "\n", std::regex(kInitialized))) ++whole_lines;
        }
        std::exit(whole_lines);
      },
      ::testing::ExitedWithCode(kThreads), "");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace rowpack_test

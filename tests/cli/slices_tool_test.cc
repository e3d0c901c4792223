// How the rowpack command runs maintenance: slice after slice, each a write
// transaction of its own, saying what is left and why; status and maintain agreeing on what is
// pending; and an application that keeps writing meanwhile.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tool_fixture.h"

namespace {

using rowpack_test::contains;
using rowpack_test::run_tool;
using rowpack_test::ToolRun;
using rowpack_test::ToolTest;

size_t occurrences(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

constexpr const char* kHalfNull = "case when n % 2 = 0 then null else '[nodict]' end";

TEST_F(ToolTest, CompressSaysWhatIsLeftAndWhy) {
  struct Case {
    std::string options;
    int64_t pending;
    std::vector<std::string> why;  // shown by compress, status and maintain alike
    std::string only_compress;     // said by compress alone
  };
  const std::string nulls = "200 rows stay uncompressed: their chooser value is NULL";
  const std::string blobs =
      "200 rows stay uncompressed: their chooser value is a blob or text that is not valid "
      "UTF-8, which names no group";
  const std::string small = "400 rows stay uncompressed until their group grows: 'small' holds ";
  const Case cases[] = {
      // A zero time limit lets each slice do one chunk; the NULL group,
      // which comes first, costs no slice its chunk.
      {"--chooser " + std::string("\"") + kHalfNull + "\"" + " --time-limit 0",
       200,
       {nulls},
       "compressed 200 / 200 rows"},
      {"--chooser " + std::string("\"") + kHalfNull + "\"",
       200,
       {nulls},
       "compressed 200 / 200 rows"},
      // A blob names no group.
      {"--chooser \"case when n % 2 = 0 then zeroblob(1) else '[nodict]' end\"", 200, {blobs}, ""},
      // Nor does text that is not UTF-8, as maintenance reads it.
      {"--chooser \"case when n % 2 = 0 then cast(x'ff' as text) else '[nodict]' end\"",
       200,
       {blobs},
       ""},
      {"--chooser \"'small'\" --time-limit 0",
       400,
       {small, "too little to train a dictionary (500 kB)"},
       ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    path_ = dir_.path("stall" + std::to_string(i++) + ".db");
    make_docs(400);
    ToolRun r = run_tool("compress " + path_ + " docs body --level 3 " + c.options);
    EXPECT_EQ(r.exit_code, 0) << c.options << "\n" << r.output;
    for (const auto& line : c.why)
      EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
    if (!c.only_compress.empty()) {
      // Said once: the last progress line is not repeated either.
      EXPECT_EQ(occurrences(r.output, c.only_compress), 1u) << c.only_compress << "\n" << r.output;
    }

    const std::string pending = std::to_string(c.pending);
    ToolRun status = run_tool("status " + path_);
    EXPECT_TRUE(contains(status.output, "docs.body: 400 rows, " + pending + " pending"))
        << status.output;
    ToolRun maintain = run_tool("maintain " + path_ + " --until-done");
    EXPECT_EQ(maintain.exit_code, 0) << maintain.output;
    EXPECT_TRUE(contains(maintain.output, "docs.body: " + pending + " rows pending"))
        << maintain.output;
    EXPECT_TRUE(contains(maintain.output, "all maintenance work done")) << maintain.output;
    status = run_tool("status " + path_);
    EXPECT_TRUE(contains(status.output, "docs.body: 400 rows, " + pending + " pending"))
        << status.output;
    for (const auto& line : c.why) {
      EXPECT_TRUE(contains(status.output, line)) << line << "\n" << status.output;
      EXPECT_TRUE(contains(maintain.output, line)) << line << "\n" << maintain.output;
    }
  }
}

TEST_F(ToolTest, MaintainUntilDoneReportsWhatRemainsAndVacuums) {
  make_docs(2000);
  ToolRun compress = run_tool("compress " + path_ + " docs body --level 3");
  ASSERT_EQ(compress.exit_code, 0) << compress.output;
  // An application writes new rows and deletes old ones: pending rows and
  // free pages.
  run_sql(
      "insert into docs(id, body, n) select id + 5000, body, id from originals where id <= 600;"
      "delete from docs where id <= 1500;");
  EXPECT_NE(query("pragma freelist_count", false), "0");

  ToolRun rest = run_tool("maintain " + path_ + " --until-done --vacuum --time-limit 0");
  EXPECT_EQ(rest.exit_code, 0) << rest.output;
  EXPECT_TRUE(contains(rest.output, "docs.body: 0 rows pending")) << rest.output;
  EXPECT_TRUE(contains(rest.output, "reclaimed free space with VACUUM")) << rest.output;
  EXPECT_TRUE(contains(rest.output, "all maintenance work done")) << rest.output;
  EXPECT_EQ(query("pragma freelist_count", false), "0");
  EXPECT_EQ(query("select count(*) from docs d join originals o on o.id = d.id - 5000 "
                  "where d.body is not o.body"),
            "0");
}

// An application writes a row every 20 ms, through the table's name, while
// the command enables compression, compresses in slices, vacuums, and
// maintains; neither side may fail, in WAL and in rollback mode.
TEST_F(ToolTest, CommandsCompleteWhileAnApplicationKeepsWriting) {
  for (const char* journal : {"wal", "delete"}) {
    SCOPED_TRACE(journal);
    path_ = dir_.path(std::string("busy_") + journal + ".db");
    make_docs(16000);
    run_sql(std::string("pragma journal_mode=") + journal, false);

    sqlite3* app = open(true);
    sqlite3_busy_timeout(app, 5000);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::string app_error;
    double longest_wait = 0;  // seconds one write of the application took
    std::thread writer([&] {
      sqlite3_stmt* insert = nullptr;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(240);
      for (int id = 100000; !stop && std::chrono::steady_clock::now() < give_up; ++id) {
        if (insert == nullptr &&
            sqlite3_prepare_v2(app, "insert into docs(id, body, n) values (?1, ?2, 0)", -1, &insert,
                               nullptr) != SQLITE_OK) {
          app_error = sqlite3_errmsg(app);
          break;
        }
        sqlite3_bind_int(insert, 1, id);
        const std::string body =
            "{\"written\":\"by the application\",\"id\":" + std::to_string(id) + "}";
        sqlite3_bind_text(insert, 2, body.c_str(), -1, SQLITE_TRANSIENT);
        const auto asked = std::chrono::steady_clock::now();
        if (sqlite3_step(insert) != SQLITE_DONE) {
          app_error = std::to_string(id) + ": " + sqlite3_errmsg(app);
          break;
        }
        longest_wait = std::max(
            longest_wait,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
        sqlite3_reset(insert);
        ++written;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      sqlite3_finalize(insert);
    });

    const auto start = std::chrono::steady_clock::now();
    ToolRun compress = run_tool("compress " + path_ +
                                " docs body --level 19 --time-limit 0.2 --chooser " + "\"'all'\"");
    const int during_compress = written;
    ToolRun maintain = run_tool("maintain " + path_ + " --until-done --vacuum --time-limit 0.2");
    stop = true;
    writer.join();
    sqlite3_close(app);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "%s: compress and maintain beside the application took %.1f s; it wrote %d rows, the "
        "longest write took %.2f s\n",
        journal, secs, written.load(), longest_wait);

    EXPECT_EQ(app_error, "");
    EXPECT_EQ(compress.exit_code, 0) << compress.output;
    EXPECT_EQ(maintain.exit_code, 0) << maintain.output;
    EXPECT_GT(during_compress, 0);
    // A write that waited longer than the application's busy timeout would
    // have failed (app_error). How long writes wait is a figure for the
    // benchmarks, not for an assertion on a shared machine: it is printed.
    EXPECT_EQ(query("select count(*) from docs d join originals o using (id) "
                    "where d.body is not o.body"),
              "0");
    EXPECT_EQ(query("select count(*) from docs where id >= 100000"), std::to_string(written));
    EXPECT_EQ(query("select count(*) from _docs_zstd where id < 100000 and _body_dict is null"),
              "0");
  }
}

// Training a dictionary takes seconds on a large column (here about two);
// an application whose busy timeout is shorter than that must never see
// "database is locked", because the command trains outside its write
// transactions and holds the write lock only for short slices.
TEST_F(ToolTest, TrainingHoldsNoWriteLockAnApplicationWaitsFor) {
  for (const char* journal : {"wal", "delete"}) {
    SCOPED_TRACE(journal);
    path_ = dir_.path(std::string("training_") + journal + ".db");
    make_docs(100000);
    run_sql(std::string("pragma journal_mode=") + journal, false);

    sqlite3* app = open(true);
    // Under a cross build's emulator everything, the training included,
    // takes about ten times as long, and under AddressSanitizer several times.
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool kSlowBuild = true;
#else
    constexpr bool kSlowBuild = false;
#endif
    const bool slow = kSlowBuild || !std::string(ROWPACK_TEST_EMULATOR).empty();
    sqlite3_busy_timeout(app, slow ? 15000 : 1500);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::string app_error;
    std::thread writer([&] {
      for (int id = 200000; !stop; ++id) {
        const std::string sql = "insert into docs(id, body, n) values (" + std::to_string(id) +
                                ", '{\"written\":\"by the application\"}', 0)";
        char* message = nullptr;
        if (sqlite3_exec(app, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
          app_error = std::to_string(id) + ": " + (message ? message : "?");
          sqlite3_free(message);
          break;
        }
        ++written;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    ToolRun compress = run_tool(
        "compress " + path_ + " docs body --level 3 --time-limit 0.2 --jobs 1 --chooser \"'all'\"");
    stop = true;
    writer.join();
    sqlite3_close(app);

    EXPECT_EQ(app_error, "");
    EXPECT_EQ(compress.exit_code, 0) << compress.output;
    EXPECT_NE(compress.output.find("training dictionary for group 'all'"), std::string::npos)
        << compress.output;
    EXPECT_GT(written, 0);
    EXPECT_EQ(query("select count(*) from _zstd_dicts where chooser_key = 'all'"), "1");
    EXPECT_EQ(query("select count(*) from docs d join originals o using (id) "
                    "where d.body is not o.body"),
              "0");
    EXPECT_EQ(query("select count(*) from _docs_zstd where id < 200000 and _body_dict is null"),
              "0");
  }
}

}  // namespace

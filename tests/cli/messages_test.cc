/*
 * Pins the exact wording a user reads for error chains, size ratios, byte counts, SQL string
 * literals and durations. Each test feeds fixed inputs to the formatting functions and compares
 * whole strings, so a changed space or rounding rule fails. The tests share no state and can run
 * in any order.
 */
#include "messages.h"

#include <gtest/gtest.h>

#include <string>

namespace rowpack::cli {
namespace {

TEST(CliMessages, ErrorsKeepEveryInformativeLinkOfTheChain) {
  struct Case {
    std::string chain;
    std::string shown;
  };
  // The message and its causes come out on one line, joined by ": ". A cause equal to the one
  // before it is dropped, so two "disk I/O error" links leave one.
  const Case cases[] = {
      {"no such table: docs", "no such table: docs"},
      // SQLite's generic last link only repeats the one above it.
      {"getting dict\n\nCaused by:\n    0: no such column: all\n    1: Error code 1: SQL logic "
       "error",
       "getting dict: no such column: all"},
      {"while compressing chunk for key a\n\nCaused by:\n    0: training failed\n    1: Src size "
       "is incorrect\n    2: Error code 1: SQL logic error",
       "while compressing chunk for key a: training failed: Src size is incorrect"},
      // A single cause is indented without a number; lines of one message join.
      {"Could not rename table\n\nCaused by:\n    Tried to execute:\n    alter table x",
       "Could not rename table: Tried to execute: alter table x"},
      {"outer\n\nCaused by:\n    0: first line\n       second line\n    1: last",
       "outer: first line second line: last"},
      // When SQLite gave no message, the code line is all there is.
      {"Could not start transaction\n\nCaused by:\n    Error code 5: database is locked",
       "Could not start transaction: Error code 5: database is locked"},
      {"step\n\nCaused by:\n    0: disk I/O error\n    1: disk I/O error", "step: disk I/O error"},
  };
  for (const auto& c : cases) EXPECT_EQ(informative_error(c.chain), c.shown) << c.chain;
}

TEST(CliMessages, SizeChangesAreHonest) {
  struct Case {
    uintmax_t before, after;
    std::string text;
  };
  // The ratio is before / after, and the verdict follows the rounded figure: 1004 / 1000 is 1.004,
  // prints as 1.00 and so counts as no gain. A size of zero before gives empty text.
  const Case cases[] = {
      {237, 100, "2.37\u00d7 smaller"},
      {1010, 1000, "1.01\u00d7 smaller"},
      {1004, 1000, "no gain: 1.00\u00d7"},
      {990, 1000, "no gain: 0.99\u00d7"},
      {0, 1000, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(size_change(c.before, c.after), c.text) << c.before;
  // After a decompress the file grows: said as what happened.
  const Case directions[] = {
      {237, 100, "2.37\u00d7 smaller"},
      {100, 172, "1.72\u00d7 larger"},
      {1000, 1004, "the same size"},
      {1004, 1000, "the same size"},
      {0, 1000, ""},
  };
  for (const auto& c : directions) {
    EXPECT_EQ(size_direction(c.before, c.after), c.text) << c.before << " " << c.after;
  }
  EXPECT_EQ(human_bytes(500000), "500 kB");
  EXPECT_EQ(human_bytes(10520000), "10.5 MB");
  EXPECT_EQ(human_bytes(999), "999 B");
  // 999600 is 999.6 kB, which would round to 1000 kB, so it moves up a unit.
  EXPECT_EQ(human_bytes(999600), "1 MB");
  EXPECT_EQ(sql_string("it's"), "'it''s'");
}

TEST(CliMessages, DurationsAsPeopleSayThem) {
  struct Case {
    double seconds;
    std::string text;
  };
  // Seconds run to at least 119.4, and 150 is already in minutes, 2.5 rounded up to 3. In hours
  // the rounding carries: 7199 s is 119.98 min, hence 2 h 0 min and not 1 h 60 min.
  const Case cases[] = {
      {0.4, "0 s"},        {41.6, "42 s"},
      {119.4, "119 s"},    {150, "3 min"},
      {3599, "60 min"},    {5400, "1 h 30 min"},
      {7199, "2 h 0 min"}, {3 * 3600 + 25 * 60, "3 h 25 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace rowpack::cli

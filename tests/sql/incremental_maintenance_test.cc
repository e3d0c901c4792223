// zstd_incremental_maintenance on a real connection: tables enabled through
// zstd_enable_transparent, maintenance run through SQL, and the outcome read
// back from the tables and from the log lines of rowpack::transparent.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "../scratch_dir.h"
#include "sqlite_fixture.h"
#include "support/records.h"

namespace rowpack_test {
namespace {

struct Outcome {
  SqlError error;
  SqlValue result;
  std::vector<std::string> lines;  // messages logged on rowpack::transparent
  std::string log;                 // all of standard error, continuation lines included
};

std::vector<std::string> transparent_messages(const std::string& log) {
  static const std::string kTarget = " rowpack::transparent] ";
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(kTarget);
    if (at != std::string::npos) out.push_back(line.substr(at + kTarget.size()));
  }
  return out;
}

Outcome maintain(Db& db, const std::string& arguments) {
  Outcome outcome;
  StderrCapture capture;
  std::vector<Row> rows;
  outcome.error = db.try_run("select zstd_incremental_maintenance(" + arguments + ")", {}, &rows);
  outcome.log = capture.stop();
  outcome.lines = transparent_messages(outcome.log);
  if (!rows.empty() && !rows[0].empty()) outcome.result = rows[0][0];
  return outcome;
}

// Runs maintenance that must succeed with `expected` as result.
Outcome maintain_ok(Db& db, const std::string& arguments, int64_t expected) {
  Outcome outcome = maintain(db, arguments);
  EXPECT_EQ(outcome.error.code, SQLITE_OK) << outcome.error.message;
  EXPECT_EQ(outcome.result, int_value(expected));
  return outcome;
}

bool has_line(const Outcome& o, const std::string& line) {
  return std::find(o.lines.begin(), o.lines.end(), line) != o.lines.end();
}

std::vector<std::string> lines_starting(const Outcome& o, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : o.lines) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// Byte counts as the log renders them.
std::string bytes_text(int64_t n) {
  if (n >= 1000000000) return fmt::format("{:.2f}GB", static_cast<double>(n) / 1e9);
  if (n < 1000) return fmt::format("{}B", n);
  if (n < 1000000) return fmt::format("{:.2f}kB", static_cast<double>(n) / 1e3);
  return fmt::format("{:.2f}MB", static_cast<double>(n) / 1e6);
}

// Values by id through the view.
std::map<int64_t, SqlValue> view_values(Db& db, const std::string& table) {
  std::map<int64_t, SqlValue> out;
  for (const Row& row : db.rows("select id, body from " + table)) out[row[0].integer] = row[1];
  return out;
}

TEST(IncrementalMaintenance, WithoutConfigurationsThereIsNothingToDo) {
  Db db;
  Outcome o = maintain_ok(db, "NULL, 1", 0);
  EXPECT_TRUE(has_line(o, "All maintenance work completed!"));
  EXPECT_TRUE(lines_starting(o, "Warning: It is recommended to set `pragma journal_mode").size() ==
              1);
}

TEST(IncrementalMaintenance, ArgumentsAreCheckedBeforeAnyWork) {
  Db db;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'10', 1",
       "could not get time limit argument\n\nCaused by:\n    Invalid function parameter type "
       "Text at index 0"},
      {"x'00', 1",
       "could not get time limit argument\n\nCaused by:\n    Invalid function parameter type "
       "Blob at index 0"},
      {"'10', NULL",
       "could not get time limit argument\n\nCaused by:\n    Invalid function parameter type "
       "Text at index 0"},
      {"10, NULL",
       "could not get target db load argument\n\nCaused by:\n    Invalid function parameter type "
       "Null at index 1"},
      {"10, '1'",
       "could not get target db load argument\n\nCaused by:\n    Invalid function parameter type "
       "Text at index 1"},
      {"-1, 1", "time too large"},
      {"1e101, 1", "time too large"},
      {"-1, NULL",
       "could not get target db load argument\n\nCaused by:\n    Invalid function parameter type "
       "Null at index 1"},
      // 2^64 s and more cannot be measured on the monotonic clock.
      {"1e20, 1", "unwinding panic"},
      {"1e100, 1", "unwinding panic"},
      {"10, 0", "target db load must be greater than 0"},
      {"10, -0.5", "target db load must be greater than 0"},
      {"10, 1e-50", "target db load must be greater than 0"},  // 0 in single precision
      // Pauses a million times the chunk and longer would outlast any caller.
      {"10, 1e-30",
       "target db load 1e-30 is too small: it must be at least 1e-06 (the share of the time "
       "spent writing)"},
      {"10, 9e-7",
       "target db load 9e-07 is too small: it must be at least 1e-06 (the share of the time "
       "spent writing)"},
      {"NULL, 1, 'two'",
       "could not get threads argument\n\nCaused by:\n    Invalid function parameter type "
       "Text at index 2"},
      {"NULL, 1, 1.5",
       "could not get threads argument\n\nCaused by:\n    Invalid function parameter type "
       "Real at index 2"},
      {"NULL, 1, -1", "threads must be between 0 (all cores) and 256"},
      {"NULL, 1, 257", "threads must be between 0 (all cores) and 256"},
      {"-1, 1, 2", "time too large"},
  };
  for (const auto& [arguments, message] : cases) {
    Outcome o = maintain(db, arguments);
    EXPECT_NE(o.error.code, SQLITE_OK) << arguments;
    EXPECT_EQ(o.error.message, message) << arguments;
    // Refused before the connection settings are even looked at.
    EXPECT_TRUE(o.lines.empty()) << arguments << ": " << o.lines.front();
  }
}

// 600 rows of about 1 kB in group 'big', enough to train a dictionary with the
// default ratio and minimum, and 5 short rows in group 'small', too little.
class TrainedGroup : public testing::Test {
 protected:
  void SetUp() override {
    db_.exec("create table docs (id integer primary key, body text)");
    std::mt19937 rng(4711);
    for (int id = 1; id <= 605; ++id) {
      std::string body = log_text(rng, id <= 600 ? 900 + rng() % 200 : 100);
      db_.rows("insert into docs (id, body) values (?, ?)", {int64_t{id}, body});
      originals_[id] = text_value(body);
    }
    big_bytes_ = db_.integer("select sum(length(body)) from docs where id <= 600");
    all_bytes_ = db_.integer("select sum(length(body)) from docs");
    enable_ok(db_, R"({"table": "docs", "column": "body", "compression_level": 3,)"
                   R"( "dict_chooser": "case when id <= 600 then 'big' else 'small' end"})");
  }

  Db db_;
  std::map<int64_t, SqlValue> originals_;
  int64_t big_bytes_ = 0;
  int64_t all_bytes_ = 0;
};

TEST_F(TrainedGroup, TrainsCompressesAndLaterReusesTheDictionary) {
  Outcome first = maintain_ok(db_, "NULL, 1", 0);

  // One dictionary, for 'big' only.
  const std::vector<Row> dicts = db_.rows("select id, chooser_key from _zstd_dicts where id > 0");
  ASSERT_EQ(dicts.size(), 1u);
  const int64_t dict_id = dicts[0][0].integer;
  EXPECT_EQ(dicts[0][1], text_value("big"));

  // Every big row is compressed with it, in the compact form; the small ones wait.
  EXPECT_EQ(db_.integer("select count(*) from _docs_zstd where _body_dict = ?", {dict_id}), 600);
  EXPECT_EQ(db_.integer("select count(*) from _docs_zstd where _body_dict = ? and "
                        "typeof(body) = 'blob' and substr(body, 1, 4) != x'28b52ffd'",
                        {dict_id}),
            600);
  EXPECT_EQ(db_.integer("select count(*) from _docs_zstd where _body_dict is null and id > 600 "
                        "and typeof(body) = 'text'"),
            5);
  EXPECT_EQ(view_values(db_, "docs"), originals_);

  const int64_t size_after =
      db_.integer("select sum(length(body)) from _docs_zstd where _body_dict = ?", {dict_id});
  EXPECT_LT(size_after, big_bytes_ / 2);
  const int64_t small_bytes = all_bytes_ - big_bytes_;
  for (const std::string& line : {
           fmt::format("docs.body: Total 605 rows ({}) to potentially compress (split in 2 "
                       "groups).",
                       bytes_text(all_bytes_)),
           fmt::format("looking at group=small, has 5 rows with {} average size ({} total)",
                       bytes_text(small_bytes / 5), bytes_text(small_bytes)),
           fmt::format("Dictionary for group 'small' would be smaller than minimum ({} * 0.010 = "
                       "{} < 5.00kB), ignoring",
                       bytes_text(small_bytes), bytes_text(small_bytes / 100)),
           fmt::format("Training dict for key big of max size {}", bytes_text(big_bytes_ / 100)),
           fmt::format("Compressed 600 rows with dict_choice=big (dict_id={}). Total size of "
                       "entries before: {}, afterwards: {}, (average: before={}, after={})",
                       dict_id, bytes_text(big_bytes_), bytes_text(size_after),
                       bytes_text(big_bytes_ / 600), bytes_text(size_after / 600)),
           fmt::format("Handled 600 / 605 rows  ({} / {})", bytes_text(big_bytes_),
                       bytes_text(all_bytes_)),
           std::string("All maintenance work completed!"),
       }) {
    EXPECT_TRUE(has_line(first, line)) << line;
  }
  EXPECT_EQ(lines_starting(first, "Compressed 600 / 600").size(), 1u);

  // Nothing is left for a second call: no training, no chunk.
  Outcome second = maintain_ok(db_, "NULL, 1", 0);
  EXPECT_TRUE(lines_starting(second, "Training dict").empty());
  EXPECT_TRUE(lines_starting(second, "Compressing").empty());
  EXPECT_TRUE(lines_starting(second, "Handled").empty());
  EXPECT_TRUE(has_line(second, fmt::format("docs.body: Total 5 rows ({}) to potentially compress "
                                           "(split in 1 groups).",
                                           bytes_text(small_bytes))));

  // New and updated rows of 'big' are compressed with the existing dictionary.
  std::mt19937 rng(99);
  const std::string updated = log_text(rng, 1000);
  const std::string inserted = log_text(rng, 1000);
  db_.rows("update docs set body = ? where id = 7", {updated});
  db_.rows("insert into docs (id, body) values (-3, ?)", {inserted});
  originals_[7] = text_value(updated);
  originals_[-3] = text_value(inserted);
  EXPECT_EQ(db_.integer("select count(*) from _docs_zstd where _body_dict is null"), 7);

  Outcome third = maintain_ok(db_, "NULL, 1", 0);
  EXPECT_TRUE(has_line(third, fmt::format("Found existing dictionary id={} for key=big", dict_id)));
  EXPECT_TRUE(lines_starting(third, "Training dict").empty());
  EXPECT_TRUE(lines_starting(third, "Compressed 2 rows with").empty());  // not trained here
  EXPECT_EQ(lines_starting(third, "Compressed 2 / 2").size(), 1u);
  EXPECT_EQ(db_.integer("select count(*) from _docs_zstd where _body_dict = ?", {dict_id}), 601);
  EXPECT_EQ(db_.integer("select count(*) from _zstd_dicts"), 2);  // placeholder and 'big'
  EXPECT_EQ(view_values(db_, "docs"), originals_);
}

// Ten rows of 10 bytes in the "[nodict]" group and two rows whose chooser
// value is NULL.
class SmallTable : public testing::Test {
 protected:
  void make(const std::string& chooser, const std::string& extra_json, int rows = 12) {
    db_.exec("create table t (id integer primary key, body text)");
    for (int id = 1; id <= rows; ++id) {
      db_.rows("insert into t (id, body) values (?, ?)",
               {int64_t{id}, fmt::format("row {:06d}", id)});
    }
    enable_ok(db_, fmt::format(R"({{"table": "t", "column": "body", "compression_level": 3,)"
                               R"( "dict_chooser": "{}"{}}})",
                               chooser, extra_json));
  }
  Db db_;
};

TEST_F(SmallTable, ChunksNodictAndNullGroups) {
  const std::string chooser = "case when id <= 10 then '[nodict]' else null end";
  make(chooser, R"(, "incremental_compression_step_bytes": 40)");
  // Without the placeholder row a lookup of "[nodict]" would find nothing and
  // lead to training: the key must map to -1 without any lookup.
  db_.exec("delete from _zstd_dicts where id = -1");

  Outcome o = maintain_ok(db_, "NULL, 1", 0);
  EXPECT_EQ(
      lines_starting(o, "Compressed "),
      (std::vector<std::string>{"Compressed 4 / 10", "Compressed 8 / 10", "Compressed 10 / 10"}));
  // Every row of the group is listed, so chunks read those rows by rowid.
  EXPECT_EQ(lines_starting(o, "executing "),
            std::vector<std::string>(
                3, "executing select rowid, `body`, (" + chooser +
                       ") from `_t_zstd` where rowid in (select value from json_each(:rowids)) "
                       "and +`_body_dict` is null and typeof(`body`) = 'text' order by rowid"));
  for (const char* line : {
           "t.body: Total 10 rows (100B) to potentially compress (split in 2 groups).",
           "looking at group=[null], has 2 rows with 10B average size (20B total)",
           "Skipping group, no dict chosen",
           "looking at group=[nodict], has 10 rows with 10B average size (100B total)",
           "Compressing 10 samples with key [nodict] and level 3, chunksize 4",
           "Handled 10 / 10 rows  (100B / 100B)",
       }) {
    EXPECT_TRUE(has_line(o, line)) << line;
  }
  EXPECT_TRUE(lines_starting(o, "Found existing").empty());
  EXPECT_TRUE(lines_starting(o, "Training").empty());
  EXPECT_TRUE(lines_starting(o, "Dictionary for group").empty());

  EXPECT_EQ(db_.rows("select id, _body_dict from _t_zstd where id in (1, 10, 11, 12)"),
            (std::vector<Row>{{int_value(1), int_value(-1)},
                              {int_value(10), int_value(-1)},
                              {int_value(11), SqlValue{}},
                              {int_value(12), SqlValue{}}}));
  EXPECT_EQ(db_.text("select body from t where id = 10"), "row 000010");
  EXPECT_EQ(db_.integer("select count(*) from _t_zstd where typeof(body) = 'blob'"), 10);

  // The NULL group stays pending and is skipped again.
  Outcome again = maintain_ok(db_, "NULL, 1", 0);
  EXPECT_TRUE(has_line(again, "Skipping group, no dict chosen"));
  EXPECT_TRUE(lines_starting(again, "Compressed").empty());
}

TEST_F(SmallTable, DeadlineEndsTheCallAfterTheGroupItFallsIn) {
  make("case when id % 2 = 0 then '[nodict]' else 'tiny' end", "", 10);

  // Time limit 0: the first group gets one chunk, then the call stops.
  Outcome first = maintain_ok(db_, "0, 1", 1);
  EXPECT_EQ(lines_starting(first, "looking at group="),
            std::vector<std::string>{
                "looking at group=[nodict], has 5 rows with 10B average size (50B total)"});
  EXPECT_EQ(lines_starting(first, "Compressed "), std::vector<std::string>{"Compressed 5 / 5"});
  EXPECT_TRUE(has_line(first, "Handled 5 / 10 rows  (50B / 100B)"));
  EXPECT_EQ(first.lines.back(),
            "time limit of 0.0s reached, stopping with more maintenance work pending");
  EXPECT_EQ(db_.integer("select count(*) from _t_zstd where _body_dict = -1"), 5);

  // Only the 'tiny' group is left, skipped for want of data: it did no work
  // the deadline could cut short, so the call is done, and a caller's loop
  // "while it returns 1" ends.
  Outcome second = maintain_ok(db_, "0, 1", 0);
  EXPECT_EQ(lines_starting(second, "looking at group=").size(), 1u);
  EXPECT_EQ(lines_starting(second, "Dictionary for group 'tiny' would be smaller").size(), 1u);
  EXPECT_TRUE(has_line(second, "All maintenance work completed!"));

  Outcome third = maintain_ok(db_, "2.5, 1", 0);
  EXPECT_TRUE(has_line(third, "All maintenance work completed!"));
}

TEST_F(SmallTable, APauseEndsAtTheDeadline) {
  make("'[nodict]'", R"(, "incremental_compression_step_bytes": 40)", 10);
  // At this load the pause after a chunk of even 50 us would be 5 s; the
  // time limit cuts it short, and no chunk follows it.
  const auto start = std::chrono::steady_clock::now();
  Outcome o = maintain_ok(db_, "0.3, 1e-5", 1);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A chunk too quick for the clock to see is followed by no pause (the
  // emulated Windows build's clock can be that coarse): the pause that
  // comes is the last thing before the call ends.
  const std::vector<std::string> pauses = lines_starting(o, "Sleeping ");
  ASSERT_EQ(pauses.size(), 1u);
  EXPECT_LE(std::stod(pauses[0].substr(9)), 0.3) << pauses[0];
  const auto pause = std::find(o.lines.begin(), o.lines.end(), pauses[0]);
  EXPECT_EQ(std::count_if(pause, o.lines.end(),
                          [](const std::string& line) { return line.starts_with("Compressed "); }),
            0);
  EXPECT_FALSE(lines_starting(o, "Compressed ").empty());
  EXPECT_GT(db_.integer("select count(*) from _t_zstd where _body_dict is null"), 0);
  EXPECT_EQ(o.lines.back(),
            "time limit of 0.3s reached, stopping with more maintenance work pending");
  EXPECT_LT(elapsed, 5.0);
}

// A caller's loop "while maintenance returns 1" must end: a configuration
// with nothing pending is passed over, whatever the time limit.
TEST(IncrementalMaintenance, ConfigurationsWithNothingPendingDoNotStopTheCall) {
  Db db;
  for (const char* table : {"done", "empty", "todo"}) {
    db.exec(fmt::format("create table {} (id integer primary key, body text)", table));
    enable_ok(db, fmt::format(R"({{"table": "{}", "column": "body", "compression_level": 3,)"
                              R"( "dict_chooser": "'[nodict]'"}})",
                              table));
  }
  for (int id = 1; id <= 5; ++id) {
    db.rows("insert into done (id, body) values (?, 'compressed before')", {int64_t{id}});
    db.rows("insert into todo (id, body) values (?, 'pending')", {int64_t{id}});
  }
  db.exec("update _done_zstd set body = zstd_compress(body, 3, null, 1), _body_dict = -1");

  // Time limit 0: the first configuration with pending rows gets its chunk.
  Outcome first = maintain_ok(db, "0, 1", 1);
  EXPECT_EQ(lines_starting(first, "Compressed "), std::vector<std::string>{"Compressed 5 / 5"});
  EXPECT_EQ(db.integer("select count(*) from _todo_zstd where _body_dict = -1"), 5);

  // Nothing is pending any more: done, even with no time at all.
  Outcome second = maintain_ok(db, "0, 1", 0);
  EXPECT_TRUE(has_line(second, "All maintenance work completed!"));
  EXPECT_EQ(db.rows("select body from todo where id = 5"),
            (std::vector<Row>{{text_value("pending")}}));
}

TEST(IncrementalMaintenance, GroupsOfNullOrEmptyValues) {
  Db db;
  // Table n: NULLs only, which are never pending, whatever their group.
  db.exec(
      "create table n (id integer primary key, body text);"
      "insert into n (id, body) values (1, null), (2, null), (3, null), (4, null), (5, null);");
  enable_ok(db, R"({"table": "n", "column": "body", "compression_level": 3,)"
                R"( "dict_chooser": "case when id <= 2 then 'nulls' else '[nodict]' end"})");
  // Table e: empty values only, average size 0, compressed without a dictionary.
  db.exec(
      "create table e (id integer primary key, note text);"
      "insert into e (id, note) values (1, ''), (2, ''), (3, ''), (4, ''), (5, '');");
  enable_ok(db, R"({"table": "e", "column": "note", "compression_level": 3,)"
                R"( "dict_chooser": "'[nodict]'", "incremental_compression_step_bytes": 3})");

  // A refused load writes nothing and does not even check the settings.
  Outcome refused = maintain(db, "NULL, 0");
  EXPECT_EQ(refused.error.message, "target db load must be greater than 0");
  EXPECT_TRUE(refused.lines.empty());
  EXPECT_EQ(db.integer("select count(*) from _n_zstd where _body_dict is not null") +
                db.integer("select count(*) from _e_zstd where _note_dict is not null"),
            0);

  Outcome o = maintain_ok(db, "NULL, 1", 0);
  for (const char* line : {
           "n.body: Total 0 rows (0B) to potentially compress (split in 0 groups).",
           "e.note: Total 5 rows (0B) to potentially compress (split in 1 groups).",
           "Compressing 5 samples with key [nodict] and level 3, chunksize 3",
           "Handled 5 / 5 rows  (0B / 0B)",
       }) {
    EXPECT_TRUE(has_line(o, line)) << line;
  }
  EXPECT_TRUE(lines_starting(o, "looking at group=nulls").empty());
  EXPECT_EQ(lines_starting(o, "Compressed "),
            (std::vector<std::string>{"Compressed 3 / 5", "Compressed 5 / 5"}));
  EXPECT_EQ(db.rows("select id, body, _body_dict from _n_zstd order by id"),
            (std::vector<Row>{{int_value(1), SqlValue{}, SqlValue{}},
                              {int_value(2), SqlValue{}, SqlValue{}},
                              {int_value(3), SqlValue{}, SqlValue{}},
                              {int_value(4), SqlValue{}, SqlValue{}},
                              {int_value(5), SqlValue{}, SqlValue{}}}));
  EXPECT_EQ(db.integer("select count(*) from n where body is null"), 5);
  EXPECT_EQ(db.integer("select count(*) from _e_zstd where _note_dict = -1 and "
                       "typeof(note) = 'blob' and length(note) > 0"),
            5);
  EXPECT_EQ(db.integer("select count(*) from e where note = ''"), 5);
}

// Chunks resume after the previous chunk's last rowid, also at both ends of
// the rowid range, and passing over a row there (its chooser value is NULL)
// neither stalls the call nor skips a row.
TEST(IncrementalMaintenance, RowsAtTheEndsOfTheRowidRange) {
  struct Case {
    std::vector<int64_t> ids;
    std::vector<int64_t> waiting;  // chooser value NULL
  };
  const std::vector<Case> cases = {
      {{std::numeric_limits<int64_t>::min(), -1, 0, 1, std::numeric_limits<int64_t>::max()}, {}},
      {{1, 2, std::numeric_limits<int64_t>::max()}, {std::numeric_limits<int64_t>::max()}},
      {{std::numeric_limits<int64_t>::min(), 5, std::numeric_limits<int64_t>::max()},
       {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}},
  };
  for (const Case& c : cases) {
    Db db;
    db.exec("create table t (id integer primary key, body text, waits integer)");
    // One row per chunk.
    enable_ok(db, R"({"table": "t", "column": "body", "compression_level": 3,)"
                  R"( "dict_chooser": "case when waits then null else '[nodict]' end",)"
                  R"( "incremental_compression_step_bytes": 1})");
    for (const int64_t id : c.ids) {
      const bool waits = std::find(c.waiting.begin(), c.waiting.end(), id) != c.waiting.end();
      db.rows("insert into t (id, body, waits) values (?, ?, ?)",
              {id, "row " + std::to_string(id), int64_t{waits}});
    }
    maintain_ok(db, "60, 1", 0);
    EXPECT_EQ(db.integer("select count(*) from _t_zstd where _body_dict = -1"),
              static_cast<int64_t>(c.ids.size() - c.waiting.size()))
        << c.ids.size();
    EXPECT_EQ(db.integer("select count(*) from t where body = 'row ' || id"),
              static_cast<int64_t>(c.ids.size()));
  }
}

// Rows of four interleaved groups (row id mod 4): two get dictionaries, one is
// compressed without, one waits (NULL). A few values are large enough that
// zstd would copy a dictionary's tables rather than reference them.
class InterleavedGroups : public testing::Test {
 protected:
  static constexpr int kRows = 800;
  static constexpr const char* kChooser =
      "case id % 4 when 0 then 'a' when 1 then 'b' when 2 then '[nodict]' else null end";

  void SetUp() override {
    db_.exec("create table docs (id integer primary key, body text)");
    std::mt19937 rng(31337);
    for (int id = 1; id <= kRows; ++id) {
      const size_t size = id % 97 == 0 ? 40000 : 600 + rng() % 800;
      const std::string body = log_text(rng, size);
      db_.rows("insert into docs (id, body) values (?, ?)", {int64_t{id}, body});
      originals_[id] = body;
    }
    enable_ok(db_, fmt::format(R"({{"table": "docs", "column": "body", "compression_level": 3,)"
                               R"( "dict_chooser": "{}", "min_dict_size_bytes_for_training": 1000,)"
                               R"( "incremental_compression_step_bytes": 20000}})",
                               kChooser));
  }

  // Every backing row as (id, stored body, dictionary id).
  std::vector<Row> stored() {
    return db_.rows("select id, body, _body_dict from _docs_zstd order by id");
  }

  void make_pending_again() {
    for (const auto& [id, body] : originals_) {
      db_.rows("update _docs_zstd set body = ?, _body_dict = null where id = ?", {body, id});
    }
  }

  Db db_;
  std::map<int64_t, std::string> originals_;
};

TEST_F(InterleavedGroups, ThreadsWriteTheBytesOfOneThreadAndOfZstdCompressCol) {
  maintain_ok(db_, "NULL, 1", 0);  // trains 'a' and 'b'
  ASSERT_EQ(db_.integer("select count(*) from _zstd_dicts where id > 0"), 2);
  const std::vector<Row> one_thread = stored();
  ASSERT_EQ(db_.integer("select count(*) from _docs_zstd where _body_dict is not null"),
            kRows / 4 * 3);
  // The frames are zstd_compress_col's for the same value, level and dictionary.
  for (const Row& row : one_thread) {
    if (row[2].type == SQLITE_NULL) continue;
    const std::string& original = originals_.at(row[0].integer);
    EXPECT_EQ(db_.value("select zstd_compress_col(?, 3, ?, 1)", {original, row[2].integer}), row[1])
        << "row " << row[0].integer;
  }
  for (const std::string threads : {"2", "0", "3"}) {
    make_pending_again();
    Outcome o = maintain_ok(db_, "NULL, 1, " + threads, 0);
    EXPECT_TRUE(lines_starting(o, "Training").empty()) << threads;
    EXPECT_EQ(stored(), one_thread) << threads;
  }
  std::map<int64_t, SqlValue> expected;
  for (const auto& [id, body] : originals_) expected[id] = text_value(body);
  EXPECT_EQ(view_values(db_, "docs"), expected);
}

TEST_F(InterleavedGroups, TrainingOnThreadsCompressesEveryGroup) {
  Outcome o = maintain_ok(db_, "NULL, 1, 2", 0);
  EXPECT_EQ(lines_starting(o, "Training dict for key ").size(), 2u);
  EXPECT_EQ(db_.integer("select count(*) from _docs_zstd where _body_dict > 0"), kRows / 2);
  EXPECT_EQ(db_.integer("select count(*) from _docs_zstd where _body_dict = -1"), kRows / 4);
  std::map<int64_t, SqlValue> expected;
  for (const auto& [id, body] : originals_) expected[id] = text_value(body);
  EXPECT_EQ(view_values(db_, "docs"), expected);
}

// Training apart from maintenance: the groups maintenance would train are
// collected (and only those: not [nodict], NULL or a group with a
// dictionary), trained and saved; maintenance then finds the dictionaries
// and trains nothing itself.
TEST_F(InterleavedGroups, CollectedSamplesAreTrainedBeforeMaintenance) {
  EXPECT_EQ(db_.integer("select zstd_collect_training_samples()"), 2);
  const std::vector<Row> collected = db_.rows(
      "select key, count(*), sum(value is null) from temp._zstd_training_samples "
      "group by key order by key");
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected[0][0], text_value("a"));
  EXPECT_EQ(collected[1][0], text_value("b"));
  for (const Row& row : collected) {
    EXPECT_GT(row[1].integer, 0);
    EXPECT_LE(row[1].integer, kRows / 4);  // never more samples than the group's rows
    EXPECT_EQ(row[2].integer, 0);
  }
  // A group that got its dictionary meanwhile (another connection) keeps it.
  const int64_t made_elsewhere = db_.integer(
      "select zstd_train_dict_and_save(body, 2000, 100, 'b') from docs where id % 4 = 1");
  EXPECT_EQ(db_.integer("select zstd_train_collected_samples()"), 1);
  EXPECT_EQ(db_.integer("select count(*) from temp._zstd_training_samples"), 0);
  EXPECT_EQ(db_.integer("select id from _zstd_dicts where chooser_key = 'b'"), made_elsewhere);
  ASSERT_EQ(db_.integer("select count(*) from _zstd_dicts where id > 0"), 2);

  // Nothing is left to collect, and maintenance trains nothing.
  EXPECT_EQ(db_.integer("select zstd_collect_training_samples()"), 0);
  EXPECT_EQ(db_.integer("select zstd_train_collected_samples(2)"), 0);
  Outcome o = maintain_ok(db_, "NULL, 1", 0);
  EXPECT_TRUE(lines_starting(o, "Training").empty());
  EXPECT_EQ(db_.integer("select count(*) from _docs_zstd where _body_dict > 0"), kRows / 2);
  std::map<int64_t, SqlValue> expected;
  for (const auto& [id, body] : originals_) expected[id] = text_value(body);
  EXPECT_EQ(view_values(db_, "docs"), expected);
}

// Saving a trained dictionary waits for an application's write like any
// writer does. Nested in a statement that had read the database, the write
// would be refused at once (SQLite's deadlock rule skips the busy handler),
// and the training would be thrown away.
TEST(IncrementalMaintenance, CollectedTrainingWaitsForAnApplicationsWrite) {
  ScratchDir dir;
  const std::string path = dir.path("rollback.db");
  Db db(path);
  db.exec(
      "pragma journal_mode = delete; pragma busy_timeout = 10000;"
      "create table docs (id integer primary key, body text)");
  std::mt19937 rng(3);
  for (int id = 1; id <= 400; ++id) {
    db.rows("insert into docs (id, body) values (?, ?)",
            {int64_t{id}, log_text(rng, 800 + rng() % 400)});
  }
  enable_ok(db, R"({"table": "docs", "column": "body", "compression_level": 3,)"
                R"( "dict_chooser": "'all'", "min_dict_size_bytes_for_training": 1000})");
  EXPECT_EQ(db.integer("select zstd_collect_training_samples()"), 1);

  Db app(path, false);
  app.exec("begin immediate; insert into _docs_zstd (id, body) values (1000, 'app')");
  std::thread commit_later([&app] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    app.exec("commit");
  });
  const auto trained = db.try_run("select zstd_train_collected_samples()");
  commit_later.join();
  EXPECT_EQ(trained.code, SQLITE_OK) << trained.message;
  EXPECT_EQ(db.integer("select count(*) from _zstd_dicts where chooser_key = 'all'"), 1);
  EXPECT_EQ(db.integer("select count(*) from _docs_zstd"), 401);
}

TEST(IncrementalMaintenance, NoDictionaryIsTrainedLargerThanTheConfiguredMaximum) {
  for (const bool collected : {false, true}) {
    SCOPED_TRACE(collected ? "collected first" : "inline");
    Db db;
    db.exec("create table docs (id integer primary key, body text)");
    std::mt19937 rng(5);
    for (int id = 1; id <= 400; ++id) {
      db.rows("insert into docs (id, body) values (?, ?)",
              {int64_t{id}, log_text(rng, 800 + rng() % 400)});
    }
    // 1 % of the column would be about 4 kB.
    enable_ok(db, R"({"table": "docs", "column": "body", "compression_level": 3,)"
                  R"( "dict_chooser": "'all'", "min_dict_size_bytes_for_training": 1000,)"
                  R"( "max_dict_size_bytes": 1500})");
    if (collected) {
      EXPECT_EQ(db.integer("select zstd_collect_training_samples()"), 1);
      EXPECT_EQ(db.integer("select max(dict_size) from temp._zstd_training_samples"), 1500);
      EXPECT_EQ(db.integer("select zstd_train_collected_samples()"), 1);
    }
    maintain_ok(db, "NULL, 1", 0);
    const int64_t size =
        db.integer("select length(dict) from _zstd_dicts where chooser_key = 'all'");
    EXPECT_GT(size, 0);
    EXPECT_LE(size, 1500);
    EXPECT_EQ(db.integer("select count(*) from _docs_zstd where _body_dict is null"), 0);
  }
}

// The listing reads each pending row once and the chunks, all groups
// together, once more, however many groups and chunks there are.
int64_t g_chooser_calls = 0;
void counting_chooser(sqlite3_context* ctx, int, sqlite3_value** argv) {
  ++g_chooser_calls;
  sqlite3_result_value(ctx, argv[0]);
}

TEST_F(InterleavedGroups, ChunksVisitEachPendingRowOnce) {
  ASSERT_EQ(sqlite3_create_function(db_.get(), "counted", 1, SQLITE_UTF8, nullptr, counting_chooser,
                                    nullptr, nullptr),
            SQLITE_OK);
  db_.exec("create table plain (id integer primary key, body text)");
  enable_ok(db_, R"({"table": "plain", "column": "body", "compression_level": 1,)"
                 R"x( "dict_chooser": "counted('g' || (id % 8))",)x"
                 R"( "min_dict_size_bytes_for_training": 1000000000,)"
                 R"( "incremental_compression_step_bytes": 100})");
  // Eight groups that have dictionaries: no training.
  db_.exec("insert into plain (id, body) select id, body from docs");
  const std::string dict =
      db_.rows("select zstd_train_dict(body, 8000, 1000) from docs").at(0).at(0).bytes;
  for (int g = 0; g < 8; ++g) {
    db_.rows("insert into _zstd_dicts (chooser_key, dict) values (?, ?)",
             {fmt::format("g{}", g), BlobParam{dict}});
  }
  db_.exec("delete from _zstd_configs where config like '%\"docs\"%'");
  g_chooser_calls = 0;
  Outcome o = maintain_ok(db_, "NULL, 1", 0);
  EXPECT_EQ(db_.integer("select count(*) from _plain_zstd where _body_dict > 0"), kRows);
  // A row per chunk (the step is smaller than a value), of whatever group.
  EXPECT_EQ(lines_starting(o, "Compressed ").size(), static_cast<size_t>(kRows));
  EXPECT_EQ(g_chooser_calls, 2 * kRows);
}

// Maintenance's reading statements go by rowid, with or without statistics:
// the listing and the chunks never sort the table, and training reads a
// group's listed rows by rowid instead of walking every pending row.
TEST_F(InterleavedGroups, ReadingStatementsGoByRowid) {
  struct Case {
    std::string sql;
    std::string plan_has;
  };
  const std::vector<Case> cases = {
      {fmt::format("select rowid, ({}) as dict_choice, length(`body`) from `_docs_zstd` where "
                   "`_body_dict` is null and typeof(`body`) = 'text' order by rowid",
                   kChooser),
       "_body_dict=?"},
      {fmt::format("select rowid, `body`, ({}) from `_docs_zstd` where `_body_dict` is null and "
                   "typeof(`body`) = 'text' and rowid >= :from order by rowid limit :chunksize",
                   kChooser),
       "rowid>?"},
      {fmt::format("select rowid, `body`, ({}) from `_docs_zstd` where rowid in (select value "
                   "from json_each(:rowids)) and +`_body_dict` is null and typeof(`body`) = "
                   "'text' order by rowid",
                   kChooser),
       "INTEGER PRIMARY KEY (rowid=?)"},
      {fmt::format("select zstd_train_dict_and_save(`body`, ?, ?, ?) as dictid from `_docs_zstd` "
                   "where rowid in (select value from json_each(?)) and +`_body_dict` is null and "
                   "typeof(`body`) = 'text' and ? = cast(({}) as text)",
                   kChooser),
       "INTEGER PRIMARY KEY (rowid=?)"},
  };
  for (const bool analyzed : {false, true}) {
    if (analyzed) {
      maintain_ok(db_, "NULL, 1", 0);
      db_.exec("analyze");
    }
    for (const Case& c : cases) {
      std::string plan;
      for (const Row& row : db_.rows("explain query plan " + c.sql)) plan += row[3].bytes + "\n";
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
      EXPECT_NE(plan.find(c.plan_has), std::string::npos) << c.sql << "\n" << plan;
    }
  }
}

// Pacing as the log shows it; the pause arithmetic itself is unit-tested.
TEST(IncrementalMaintenance, PacingSleepsOnlyBelowFullLoad) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"1", false}, {"2", false}, {"0.25", true}};
  for (const auto& [load, sleeps] : cases) {
    Db db;
    db.exec("create table p (id integer primary key, body text)");
    std::mt19937 rng(7);
    for (int id = 1; id <= 16; ++id) {
      db.rows("insert into p (id, body) values (?, ?)", {int64_t{id}, log_text(rng, 10000)});
    }
    // Level 19 on 20 kB chunks takes milliseconds per chunk.
    enable_ok(db, R"({"table": "p", "column": "body", "compression_level": 19,)"
                  R"( "dict_chooser": "'[nodict]'", "incremental_compression_step_bytes": 20000})");
    Outcome o = maintain_ok(db, "NULL, " + load, 0);
    EXPECT_EQ(lines_starting(o, "Compressed ").size(), 8u) << load;  // 8 × 2 rows
    const std::vector<std::string> pauses = lines_starting(o, "Sleeping ");
    if (!sleeps) {
      EXPECT_TRUE(pauses.empty()) << load << ": " << pauses.front();
      continue;
    }
    EXPECT_GE(pauses.size(), 8u);
    for (const std::string& line : pauses) {
      const std::string suffix = "s to keep write load at 0.25";
      ASSERT_GT(line.size(), suffix.size());
      EXPECT_EQ(line.substr(line.size() - suffix.size()), suffix) << line;
      const double pause = std::stod(line.substr(9, line.size() - suffix.size() - 9));
      EXPECT_GT(pause, 0.001) << line;
    }
  }
}

// A new deployment: enabled on an empty table, then rows arrive whose
// chooser values are numbers, or now and then a blob. Numbers name their
// groups by their text; the odd row stays pending with a warning, and every
// other row is compressed.
TEST(IncrementalMaintenance, OddChooserValuesDoNotStopTheColumn) {
  Db db;
  db.exec("create table docs (id integer primary key, tenant_id integer, body text)");
  enable_ok(db, R"({"table": "docs", "column": "body", "compression_level": 3,)"
                R"( "dict_chooser": "case when id = 77 then x'00' else tenant_id end",)"
                R"( "min_dict_size_bytes_for_training": 500})");
  std::mt19937 rng(5);
  for (int id = 1; id <= 600; ++id) {
    db.rows("insert into docs (id, tenant_id, body) values (?, ?, ?)",
            {int64_t{id}, int64_t{id % 3}, log_text(rng, 400)});
  }
  Outcome o = maintain_ok(db, "NULL, 1", 0);
  EXPECT_TRUE(has_line(o,
                       "docs.body: 1 rows stay uncompressed: their chooser value is a blob or "
                       "text that is not valid UTF-8, which names no group (the first at "
                       "rowid 77)"))
      << o.log;
  EXPECT_EQ(db.rows("select chooser_key from _zstd_dicts where id > 0 order by chooser_key"),
            (std::vector<Row>{{text_value("0")}, {text_value("1")}, {text_value("2")}}));
  EXPECT_EQ(db.rows("select id from _docs_zstd where _body_dict is null"),
            (std::vector<Row>{{int_value(77)}}));
}

// Rows that maintenance leaves alone (chooser NULL, a group too small for a
// dictionary) lie in front of new rows: chunks read only the rows of the
// groups being compressed, so a call's chunks cost what those rows cost,
// however many rows lie in front.
TEST(IncrementalMaintenance, RowsLeftAloneAreNotReadByChunks) {
  Db db;
  ASSERT_EQ(sqlite3_create_function(db.get(), "counted", 1, SQLITE_UTF8, nullptr, counting_chooser,
                                    nullptr, nullptr),
            SQLITE_OK);
  db.exec("create table t (id integer primary key, kind text, body text)");
  enable_ok(db, R"({"table": "t", "column": "body", "compression_level": 3,)"
                R"x( "dict_chooser": "counted(case kind when 'image' then null when 'rare')x"
                R"x( then 'rare' else '[nodict]' end)",)x"
                R"( "incremental_compression_step_bytes": 2000})");
  db.exec(
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 3000)"
      " insert into t (id, kind, body) select i, case when i % 3 = 0 then 'rare' else 'image' "
      "end, printf('left alone %08d', i) from n;"
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 200)"
      " insert into t (id, kind, body) select 5000 + i, 'log', printf('new row %08d', i) from n;");
  g_chooser_calls = 0;
  maintain_ok(db, "NULL, 1", 0);
  EXPECT_EQ(db.integer("select count(*) from _t_zstd where _body_dict = -1"), 200);
  // The listing reads every pending row once; the chunks only the 200.
  EXPECT_EQ(g_chooser_calls, 3200 + 200);
}

// A caller that slices the work (a short time limit, call after call) pays
// for listing the pending rows in the first slice, not in every one. What
// happened between two slices (rows inserted, a slice rolled back) is still
// compressed before a call says that nothing is left.
TEST(IncrementalMaintenance, SlicesTakeUpTheListingWhereTheLastOneStopped) {
  Db db;
  ASSERT_EQ(sqlite3_create_function(db.get(), "counted", 1, SQLITE_UTF8, nullptr, counting_chooser,
                                    nullptr, nullptr),
            SQLITE_OK);
  db.exec("create table t (id integer primary key, kind text, body text)");
  // 20-byte values and a 2000-byte step: 100 rows a chunk.
  enable_ok(db, R"({"table": "t", "column": "body", "compression_level": 3,)"
                R"x( "dict_chooser": "counted(case kind when 'image' then null else '[nodict]')x"
                R"x( end)", "incremental_compression_step_bytes": 2000})x");
  const auto insert = [&](int first, int count) {
    db.exec(fmt::format(
        "with recursive n(i) as (select {0} union all select i + 1 from n where i < {1})"
        " insert into t (id, kind, body) select i, case when i % 3 = 0 then 'image' else 'log' "
        "end, printf('row %016d', i) from n",
        first, first + count - 1));
  };
  insert(1, 3000);  // 1000 images, left alone, and 2000 rows to compress
  const auto compressed = [&] {
    return db.integer("select count(*) from _t_zstd where _body_dict is not null");
  };

  // A zero time limit gives each call one chunk; the images' group, which
  // comes first, does not take it.
  g_chooser_calls = 0;
  maintain_ok(db, "0, 1", 1);
  EXPECT_EQ(compressed(), 100);
  EXPECT_EQ(g_chooser_calls, 3000 + 100);
  g_chooser_calls = 0;
  maintain_ok(db, "0, 1", 1);
  EXPECT_EQ(compressed(), 200);
  EXPECT_EQ(g_chooser_calls, 100);

  insert(5001, 30);
  db.exec("begin");
  maintain_ok(db, "0, 1", 1);
  db.exec("rollback");
  // The remembered rows end before the call does: it lists again.
  maintain_ok(db, "NULL, 1", 0);
  EXPECT_EQ(compressed(), 2000 + 20);
  EXPECT_EQ(db.integer("select count(*) from _t_zstd where _body_dict is null and kind = 'image'"),
            1000 + 10);
}

// Data safety on ordinary schemas. Each case writes the same data to the
// compressed table and to a plain table of the same declaration, and expects
// them to read back alike, value for value and type for type.

void expect_same_rows(Db& db, const std::string& columns, const std::string& compressed,
                      const std::string& plain) {
  EXPECT_EQ(db.rows("select " + columns + " from " + compressed + " order by id"),
            db.rows("select " + columns + " from " + plain + " order by id"))
      << compressed;
}

// A configuration stored without zstd_enable_transparent, beside a backing
// table made by hand: the states that enabling does not (or no longer)
// produce but that a database may still hold.
void hand_made_config(Db& db, const std::string& backing_sql, const std::string& config) {
  db.exec(backing_sql);
  db.exec(
      "create table if not exists _zstd_configs ("
      "id integer primary key autoincrement, config json not null)");
  db.rows("insert into _zstd_configs (config) values (?)", {config});
}

// Columns that shadow the name rowid: rows must still be addressed by their
// real rowid. A later write that shares the shadowing value with rows
// compressed before must not make those rows compressed a second time.
TEST(MaintenanceSafety, ColumnsNamedLikeTheRowid) {
  const std::vector<std::vector<std::string>> cases = {
      {"rowid"}, {"rowid", "_rowid_"}, {"RowId", "oid"}};
  for (const auto& shadowing : cases) {
    SCOPED_TRACE(fmt::format("columns {}", fmt::join(shadowing, ", ")));
    Db db;
    std::string ddl = "(id integer primary key";
    std::string names = "id";
    for (const auto& name : shadowing) {
      ddl += ", " + name + " integer";
      names += ", " + name;
    }
    ddl += ", body text)";
    db.exec("create table r " + ddl + "; create table p " + ddl);
    const auto write = [&](int64_t id, const std::string& body) {
      for (const std::string table : {"r", "p"}) {
        std::vector<Param> params = {id};
        for (size_t i = 0; i < shadowing.size(); ++i) params.emplace_back(id % 3);
        params.emplace_back(body);
        const std::string marks =
            fmt::format("{}", fmt::join(std::vector<std::string>(params.size(), "?"), ", "));
        db.rows("insert into " + table + " (" + names + ", body) values (" + marks + ")", params);
      }
    };
    for (int64_t id = 1; id <= 12; ++id) write(id, fmt::format("row {} of the table", id));
    enable_ok(db, R"({"table": "r", "column": "body", "compression_level": 3,)"
                  R"( "dict_chooser": "'[nodict]'", "incremental_compression_step_bytes": 40})");
    const std::string columns = names + ", body";

    maintain_ok(db, "NULL, 1", 0);
    expect_same_rows(db, columns, "r", "p");

    // Shadowing value 1 again: rows 1, 7 and 10 carry it too, compressed already.
    db.rows("update r set body = 'new text of row 4' where id = 4");
    db.rows("update p set body = 'new text of row 4' where id = 4");
    write(13, "row 13, added later");
    maintain_ok(db, "NULL, 1", 0);
    expect_same_rows(db, columns, "r", "p");
    EXPECT_EQ(db.integer("select count(*) from _r_zstd where _body_dict is null"), 0);

    const std::vector<Row> stored = db.rows("select * from _r_zstd order by id");
    maintain_ok(db, "NULL, 1", 0);
    EXPECT_EQ(db.rows("select * from _r_zstd order by id"), stored);
  }
}

// The view returns a compressed value as text for a column of text affinity
// and as a blob otherwise: values of any other storage class must stay as
// they are, and must not count as pending.
TEST(MaintenanceSafety, OnlyValuesOfTheViewsStorageClassAreCompressed) {
  Db db;
  const std::string ddl = "(id integer primary key, t text, u, b blob)";
  db.exec("create table v " + ddl + "; create table p " + ddl);
  for (const char* column : {"t", "u", "b"}) {
    enable_ok(db, fmt::format(R"({{"table": "v", "column": "{}", "compression_level": 3,)"
                              R"( "dict_chooser": "'[nodict]'"}})",
                              column));
  }
  std::mt19937 rng(5);
  constexpr char kPngStart[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\xff\xfe";
  const std::string png(kPngStart, sizeof kPngStart - 1);
  std::string long_blob = log_text(rng, 3000);
  long_blob[17] = '\xff';
  const std::vector<Param> values = {nullptr,
                                     int64_t{42},
                                     1.5,
                                     std::string("plain text value"),
                                     BlobParam{png},
                                     std::string(),
                                     BlobParam{""},
                                     log_text(rng, 3000),
                                     BlobParam{long_blob}};
  for (size_t i = 0; i < values.size(); ++i) {
    const Param id = static_cast<int64_t>(i + 1);
    for (const std::string table : {"v", "p"}) {
      db.rows("insert into " + table + " (id, t, u, b) values (?, ?, ?, ?)",
              {id, values[i], values[i], values[i]});
    }
  }
  expect_same_rows(db, "id, t, u, b", "v", "p");

  Outcome first = maintain_ok(db, "NULL, 1", 0);
  expect_same_rows(db, "id, t, u, b", "v", "p");
  for (const auto& [column, type] : std::vector<std::pair<std::string, std::string>>{
           {"t", "text"}, {"u", "blob"}, {"b", "blob"}}) {
    const std::string dictcol = "_" + column + "_dict";
    const int64_t compressible =
        db.integer("select count(*) from p where typeof(" + column + ") = ?", {type});
    EXPECT_EQ(db.integer("select count(*) from _v_zstd where " + dictcol + " is null and typeof(" +
                             column + ") = ?",
                         {type}),
              0)
        << column;
    EXPECT_EQ(db.integer("select count(*) from _v_zstd where " + dictcol + " = -1"), compressible)
        << column;
    EXPECT_EQ(
        lines_starting(first, "v." + column + ": Total " + std::to_string(compressible) + " rows")
            .size(),
        1u)
        << column;
  }
  Outcome second = maintain_ok(db, "NULL, 1", 0);
  for (const char* column : {"t", "u", "b"}) {
    EXPECT_TRUE(has_line(second, fmt::format("v.{}: Total 0 rows (0B) to potentially compress "
                                             "(split in 0 groups).",
                                             column)));
  }
  expect_same_rows(db, "id, t, u, b", "v", "p");
}

// A configuration or group that cannot be worked on is skipped with a
// warning; the configuration after it is still compressed.
TEST(MaintenanceSafety, BadConfigurationsAndGroupsAreSkipped) {
  struct Case {
    std::string name;
    std::function<void(Db&)> make;
    std::string backing;  // empty when there is none
    std::string warning;  // start of the warning's first line
    std::string cause;    // further down the warning, if the first line does not say it all
  };
  const auto hand_made = [](const std::string& table, const std::string& backing_sql,
                            const std::string& chooser) {
    return [=](Db& db) {
      hand_made_config(db, backing_sql,
                       fmt::format(R"({{"table": "{}", "column": "body", "compression_level": 3,)"
                                   R"( "dict_chooser": "{}"}})",
                                   table, chooser));
      for (int id = 1; id <= 4; ++id) {
        db.rows("insert into _" + table + "_zstd (id, body) values (?, ?)",
                {int64_t{id}, fmt::format("value {}", id)});
      }
    };
  };
  const std::vector<Case> cases = {
      {"dropped table",
       [](Db& db) {
         db.exec(
             "create table g (id integer primary key, body text);"
             "insert into g values (1, 'one'), (2, 'two');");
         enable_ok(db, R"({"table": "g", "column": "body", "compression_level": 3,)"
                       R"( "dict_chooser": "'[nodict]'"})");
         db.exec("drop view g; drop table _g_zstd;");
       },
       "",
       "g.body: skipping this compressed column: table g is gone: its backing table _g_zstd "
       "does not exist",
       ""},
      {"chooser failing at run time",
       hand_made("c",
                 "create table _c_zstd (id integer primary key, body text, _body_dict integer)",
                 "json_extract(body, '$.k')"),
       "_c_zstd", "c.body: skipping this compressed column: ", "malformed JSON"},
      {"no rowid name free",
       hand_made("s",
                 "create table _s_zstd (id integer primary key, ROWID integer, _rowid_ integer, "
                 "Oid integer, body text, _body_dict integer)",
                 "'[nodict]'"),
       "_s_zstd",
       "s.body: skipping this compressed column: the rows of _s_zstd cannot be addressed: its "
       "columns shadow rowid, _rowid_ and oid",
       ""},
      {"check constraint refusing the blob",
       hand_made("k",
                 "create table _k_zstd (id integer primary key, body text check (typeof(body) = "
                 "'text'), _body_dict integer)",
                 "'[nodict]'"),
       "_k_zstd", "k.body: skipping group [nodict]: while compressing chunk for key [nodict]",
       "CHECK constraint failed"},
      {"strict text column",
       hand_made("x",
                 "create table _x_zstd (id integer primary key, body text, _body_dict integer) "
                 "strict",
                 "'[nodict]'"),
       "_x_zstd", "x.body: skipping group [nodict]: while compressing chunk for key [nodict]",
       "cannot store BLOB value in TEXT column"},
  };
  for (const Case& c : cases) {
    Db db;
    c.make(db);  // first, so that it comes first in _zstd_configs
    const std::vector<Row> bad_before =
        c.backing.empty() ? std::vector<Row>{} : db.rows("select * from " + c.backing);
    db.exec(
        "create table h (id integer primary key, body text);"
        "create table plain (id integer primary key, body text);");
    for (int id = 1; id <= 20; ++id) {
      for (const std::string table : {"h", "plain"}) {
        db.rows("insert into " + table + " values (?, ?)",
                {int64_t{id}, fmt::format("healthy row {}", id)});
      }
    }
    enable_ok(db, R"({"table": "h", "column": "body", "compression_level": 3,)"
                  R"( "dict_chooser": "'[nodict]'"})");

    Outcome o = maintain_ok(db, "NULL, 1", 0);
    EXPECT_EQ(lines_starting(o, c.warning).size(), 1u) << c.name << "\n" << o.log;
    if (!c.cause.empty()) {
      EXPECT_NE(o.log.find(c.cause), std::string::npos) << c.name << "\n" << o.log;
    }
    EXPECT_TRUE(has_line(o, "All maintenance work completed!")) << c.name;
    EXPECT_EQ(db.integer("select count(*) from _h_zstd where _body_dict = -1"), 20) << c.name;
    expect_same_rows(db, "id, body", "h", "plain");
    if (!c.backing.empty()) {
      EXPECT_EQ(db.rows("select * from " + c.backing), bad_before) << c.name;
    }
  }
}

// A group the trainer refuses (too few samples) is compressed without a
// dictionary instead of being retried, and refused, in every call.
TEST(MaintenanceSafety, GroupTheTrainerRefusesIsCompressedWithoutDictionary) {
  Db db;
  db.exec(
      "create table t (id integer primary key, body text);"
      "create table plain (id integer primary key, body text);");
  std::mt19937 rng(11);
  for (int id = 1; id <= 8; ++id) {
    // Three values of 200 kB make a target above the minimum but too few samples.
    const std::string body = log_text(rng, id <= 3 ? 200000 : 50);
    for (const std::string table : {"t", "plain"}) {
      db.rows("insert into " + table + " values (?, ?)", {int64_t{id}, body});
    }
  }
  // 'HUGE' sorts before '[nodict]': the group after the refused one still runs.
  enable_ok(db, R"({"table": "t", "column": "body", "compression_level": 3,)"
                R"( "dict_chooser": "case when id <= 3 then 'HUGE' else '[nodict]' end"})");

  Outcome o = maintain_ok(db, "NULL, 1", 0);
  EXPECT_EQ(lines_starting(o,
                           "t.body: no dictionary for group HUGE, compressing it without one: "
                           "getting dict")
                .size(),
            1u)
      << o.log;
  EXPECT_NE(o.log.find("Src size is incorrect"), std::string::npos) << o.log;
  const std::string total = bytes_text(db.integer("select sum(length(body)) from plain"));
  EXPECT_TRUE(has_line(o, "Handled 8 / 8 rows  (" + total + " / " + total + ")"));
  EXPECT_EQ(db.integer("select count(*) from _t_zstd where _body_dict = -1 and "
                       "typeof(body) = 'blob'"),
            8);
  EXPECT_EQ(db.integer("select count(*) from _zstd_dicts where chooser_key = 'HUGE'"), 0);
  expect_same_rows(db, "id, body", "t", "plain");

  Outcome again = maintain_ok(db, "NULL, 1", 0);
  EXPECT_TRUE(
      has_line(again, "t.body: Total 0 rows (0B) to potentially compress (split in 0 groups)."));
}

// A failure of the connection itself still ends the call with its error:
// another connection holds the write lock and this one will not wait.
// A frame that the connection cannot store (an incompressible value just
// under a lowered length limit) leaves its row uncompressed, with a warning
// naming it; the other rows of its group and chunk are compressed.
TEST(MaintenanceSafety, ARowWhoseFrameIsTooBigStaysUncompressedAlone) {
  Db db;
  constexpr int kLimit = 100000;
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, kLimit);
  db.exec("create table t (id integer primary key, body blob)");
  enable_ok(db, R"({"table": "t", "column": "body", "compression_level": 3,)"
                R"( "dict_chooser": "'[nodict]'"})");
  db.exec(
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 1000)"
      " insert into t (id, body) select i, cast(printf('ordinary row %08d', i) as blob) from n"
      " where i <> 500;");
  // Its record fits; its frame, a few bytes longer, does not.
  db.exec(fmt::format("insert into t (id, body) values (500, randomblob({}))", kLimit - 8));
  const SqlValue big = db.value("select body from t where id = 500");
  Outcome o = maintain_ok(db, "NULL, 1", 0);
  EXPECT_EQ(lines_starting(o, "t.body: rowid 500 stays uncompressed: its compressed form (").size(),
            1u)
      << o.log;
  EXPECT_EQ(db.rows("select id from _t_zstd where _body_dict is null"),
            (std::vector<Row>{{int_value(500)}}));
  EXPECT_EQ(db.value("select body from t where id = 500"), big);
  EXPECT_EQ(db.text("select cast(body as text) from t where id = 999"), "ordinary row 00000999");
}

// SQLite refuses ALTER TABLE on the view but lets the backing table be
// renamed, and the view follows. Maintenance and disabling then say how to
// rename it back instead of skipping it quietly or undoing half of it.
TEST(MaintenanceSafety, ARenamedBackingTableIsNamedNotHalfUndone) {
  Db db;
  db.exec("create table docs (id integer primary key, body text)");
  enable_ok(db, R"({"table": "docs", "column": "body", "compression_level": 3,)"
                R"( "dict_chooser": "'[nodict]'"})");
  db.exec("insert into docs (body) values ('one'), ('two')");
  maintain_ok(db, "NULL, 1", 0);
  db.exec("alter table _docs_zstd rename to docs_renamed; insert into docs (body) values ('3')");
  const std::string message =
      "the backing table of docs was renamed to docs_renamed, where rowpack cannot find it: "
      "rename it back with alter table `docs_renamed` rename to `_docs_zstd`";
  Outcome o = maintain_ok(db, "NULL, 1", 0);
  EXPECT_TRUE(has_line(o, "docs.body: skipping this compressed column: " + message)) << o.log;
  EXPECT_EQ(db.error("select zstd_disable_transparent('docs', 'body')").message,
            "disabling compression of docs.body\n\nCaused by:\n    " + message);
  EXPECT_EQ(db.integer("select count(*) from _zstd_configs"), 1);
  EXPECT_EQ(db.rows("select body from docs order by id"),
            (std::vector<Row>{{text_value("one")}, {text_value("two")}, {text_value("3")}}));

  db.exec("alter table docs_renamed rename to _docs_zstd");
  EXPECT_EQ(db.text("select zstd_disable_transparent('docs', 'body')"), "Done!");
  EXPECT_EQ(db.rows("select body, typeof(body) from docs order by id"),
            (std::vector<Row>{{text_value("one"), text_value("text")},
                              {text_value("two"), text_value("text")},
                              {text_value("3"), text_value("text")}}));
}

TEST(MaintenanceSafety, ALockedDatabaseEndsTheCall) {
  ScratchDir dir;
  const std::string path = dir.path("locked.db");
  Db db(path);
  // A dropped table first, skipped; then the healthy table meets the lock.
  db.exec(
      "create table g (id integer primary key, body text);"
      "create table h (id integer primary key, body text);"
      "insert into g values (1, 'one');"
      "insert into h values (1, 'first'), (2, 'second'), (3, 'third');");
  for (const char* table : {"g", "h"}) {
    enable_ok(db, fmt::format(R"({{"table": "{}", "column": "body", "compression_level": 3,)"
                              R"( "dict_chooser": "'[nodict]'"}})",
                              table));
  }
  db.exec("drop view g; drop table _g_zstd; pragma busy_timeout = 0;");

  Db other(path, false);
  other.exec("begin immediate; insert into _h_zstd (id, body) values (4, 'fourth');");
  Outcome locked = maintain(db, "NULL, 1");
  // Reported with SQLite's busy code, which hosts retry, not as a failure
  // of the function.
  EXPECT_EQ(locked.error.code & 0xff, SQLITE_BUSY) << locked.error.message;
  EXPECT_EQ(locked.error.message.rfind("while compressing chunk for key [nodict]", 0), 0u)
      << locked.error.message;
  EXPECT_NE(locked.error.message.find("database is locked"), std::string::npos)
      << locked.error.message;
  EXPECT_EQ(lines_starting(locked, "g.body: skipping this compressed column").size(), 1u);
  EXPECT_FALSE(has_line(locked, "All maintenance work completed!"));
  EXPECT_EQ(db.integer("select count(*) from _h_zstd where _body_dict is null"), 3);
  other.exec("commit");

  maintain_ok(db, "NULL, 1", 0);
  EXPECT_EQ(db.integer("select count(*) from _h_zstd where _body_dict = -1"), 4);
  EXPECT_EQ(db.rows("select id, body from h order by id"),
            (std::vector<Row>{{int_value(1), text_value("first")},
                              {int_value(2), text_value("second")},
                              {int_value(3), text_value("third")},
                              {int_value(4), text_value("fourth")}}));
}

}  // namespace
}  // namespace rowpack_test

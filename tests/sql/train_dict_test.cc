// zstd_train_dict and zstd_train_dict_and_save on a real connection, with
// varied JSON-like documents as training material.
#include <fmt/format.h>
#include <malloc.h>

#include <limits>
#include <random>

#include "sqlite_fixture.h"
#include "support/records.h"

namespace rowpack_test {
namespace {

constexpr int kDocs = 300;

// The fixed seed makes repeated runs draw the same random numbers. The insert leaves id out, but a
// new table numbers its rows from 1, so row ids match the loop's; tests below select by them, as
// in id <= 200.
void fill_docs(Db& db, int count) {
  db.exec("create table docs (id integer primary key, body)");
  std::mt19937 rng(20240501);
  for (int id = 1; id <= count; ++id) {
    db.rows("insert into docs (body) values (?)", {event_document(rng, id)});
  }
}

// The message of the first log line that contains `needle`, or "" if none.
std::string log_message(const std::string& log, const std::string& needle) {
  size_t at = log.find(needle);
  if (at == std::string::npos) return "";
  // The text wanted starts behind the last "] " before the match. In "[x] sampling 5 values" plus
  // a newline, start is 2 and end is 21, which leaves the 17 characters from position 4. Without a
  // newline the length becomes huge and substr stops at the end of the log.
  size_t start = log.rfind("] ", at);
  size_t end = log.find('\n', at);
  return log.substr(start + 2, end - start - 2);
}

// A kB is 1000 bytes here, shown with two decimals: 7936 gives "7.94kB".
std::string kb_text(int64_t n) { return fmt::format("{:.2f}kB", static_cast<double>(n) / 1e3); }

// gtest builds a new fixture object for each test, so each starts with its own Db and kDocs
// documents. The exact dictionary ids expected below rest on that.
class TrainDict : public ::testing::Test {
 protected:
  void SetUp() override { fill_docs(db, kDocs); }
  Db db;
};

// The samples kept are the smaller of the requested count and the 300 rows, while the number seen
// stays at 300: a count of 120 keeps 120 samples of 300 seen, and a count of 1000 keeps all 300.
TEST_F(TrainDict, SamplesFewerOrExactlyWantedAndCountsEveryValueSeen) {
  // The cast makes length count bytes, where it would count characters for text. With all values
  // kept, the logged total must be this sum in whole kB, rounded down; the cases that expect only
  // "kB (of 300 samples seen)" leave the total open.
  const int64_t all_bytes = db.integer("select sum(length(cast(body as blob))) from docs");
  struct Case {
    std::string sample_count;
    std::string sampling;  // expected "sampling ..." message
    std::string training;  // expected training message, up to "total size "
    std::string seen;      // expected tail of the training message
  };
  // A real count loses its fraction, so 120.9 samples 120 values just as 1000.0 samples 1000.
  const Case cases[] = {
      {"1000", "sampling 1000 values", "training dict of max size 8kB with 300 samples",
       fmt::format(" of total size {}kB (of 300 samples seen)", all_bytes / 1000)},
      {"1000.0", "sampling 1000 values", "training dict of max size 8kB with 300 samples",
       fmt::format(" of total size {}kB (of 300 samples seen)", all_bytes / 1000)},
      {"120", "sampling 120 values", "training dict of max size 8kB with 120 samples",
       "kB (of 300 samples seen)"},
      {"120.9", "sampling 120 values", "training dict of max size 8kB with 120 samples",
       "kB (of 300 samples seen)"},
      // The count is as wide as a memory size: 2^32 fits a 64-bit one, and
      // saturates a 32-bit one like anything past 2^64 saturates both.
      {"4294967296",
       fmt::format("sampling {} values", sizeof(size_t) == 8 ? 4294967296u : 4294967295u),
       "training dict of max size 8kB with 300 samples", "kB (of 300 samples seen)"},
      {"1e30", fmt::format("sampling {} values", std::numeric_limits<size_t>::max()),
       "training dict of max size 8kB with 300 samples", "kB (of 300 samples seen)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample_count);
    StderrCapture capture;
    std::vector<Row> out;
    // The count is pasted in as a literal, so that SQLite parses 120 as an integer but 120.9 and
    // 1e30 as reals, and both ways of reading it are covered.
    SqlError e = db.try_run("select zstd_train_dict(body, 8000, " + c.sample_count + ") from docs",
                            {}, &out);
    std::string log = capture.stop();
    ASSERT_EQ(e.code, SQLITE_OK) << e.message;
    const SqlValue& dict = out.at(0).at(0);
    ASSERT_EQ(dict.type, SQLITE_BLOB);
    // The size argument is a ceiling and not a target, so the length is checked as a range; the
    // "resulting dict" line is then held against the actual length.
    EXPECT_GT(dict.bytes.size(), 256u);
    EXPECT_LE(dict.bytes.size(), 8000u);
    EXPECT_EQ(hex(dict.bytes.substr(0, 4)), "37a430ec");  // zstd dictionary magic
    EXPECT_EQ(log_message(log, "sampling "), c.sampling);
    std::string training = log_message(log, "training dict");
    // A search backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(training.rfind(c.training, 0), 0u) << training;
    EXPECT_TRUE(training.ends_with(c.seen)) << training;
    EXPECT_EQ(log_message(log, "resulting dict"),
              "resulting dict has size " + kb_text(static_cast<int64_t>(dict.bytes.size())));
  }
}

// Group 'a' holds 200 text bodies, the other 100 as blobs, and a null, 42 and 3.5. Both the text
// and the blobs must be counted and the last three left out, which gives 300 and not 303.
TEST_F(TrainDict, NullAndNumbersAreNeitherSampledNorCounted) {
  // Column v has no declared type and so no affinity: each value keeps the storage class it is
  // inserted with.
  db.exec(
      "create table mixed (id integer primary key, v, grp);"
      "insert into mixed (v, grp) select body, 'a' from docs where id <= 200;"
      "insert into mixed (v, grp) select cast(body as blob), 'a' from docs where id > 200;"
      "insert into mixed (v, grp) values (null, 'a'), (42, 'a'), (3.5, 'a'),"
      "  (null, 'n'), (null, 'n'), (7, 'i'), (2.5, 'i');");
  StderrCapture capture;
  std::vector<Row> out;
  SqlError e = db.try_run(
      "select length(zstd_train_dict(v, 8000, 1000)) from mixed where grp = 'a'", {}, &out);
  std::string log = capture.stop();
  ASSERT_EQ(e.code, SQLITE_OK) << e.message;
  EXPECT_GT(out.at(0).at(0).integer, 0);
  EXPECT_TRUE(log_message(log, "training dict").ends_with("(of 300 samples seen)")) << log;

  // A group without text or blob still has a state: the trainer, not the
  // zero-rows check, refuses it.
  for (const std::string grp : {"n", "i"}) {
    StderrCapture group_capture;
    SqlError e = db.error("select zstd_train_dict(v, 8000, 10) from mixed where grp = '" + grp +
                          "' group by grp");
    std::string group_log = group_capture.stop();
    // The trainer's own error appears as the cause, and the log line checked next shows that
    // training was reached with 0 samples.
    EXPECT_EQ(e.message, "Training dictionary failed\n\nCaused by:\n    Src size is incorrect");
    EXPECT_EQ(log_message(group_log, "training dict"),
              "training dict of max size 8kB with 0 samples of total size 0kB (of 0 samples seen)");
  }
}

// Without GROUP BY an aggregate returns one row even for no input, so it has to finish without
// ever having seen a row, and reports that. With GROUP BY no input means no groups, so there is
// nothing to finish and the result is empty.
TEST_F(TrainDict, NoRowsWithoutGroupByIsAnErrorAndWithGroupByNoResult) {
  SqlError e = db.error("select zstd_train_dict(body, 8000, 100) from docs where id < 0");
  EXPECT_EQ(e.code, SQLITE_CONSTRAINT_FUNCTION);
  EXPECT_EQ(e.message, "tried to train zstd dict on zero rows");
  EXPECT_TRUE(db.rows("select zstd_train_dict(body, 8000, 100) from docs where id < 0 group by id")
                  .empty());
}

// Messages count arguments from 0: the size is index 1, the sample count 2 and the key 3. The size
// must be an integer, so even 100000.0 is refused, while the count may be a real.
TEST_F(TrainDict, ArgumentsOfTheFirstRowAreCheckedInOrder) {
  const std::string utf8 =
      "Conversion error from type Text at index: 3, invalid utf-8 sequence of 1 bytes from index "
      "0\n\nCaused by:\n    invalid utf-8 sequence of 1 bytes from index 0";
  const struct {
    std::string call;
    std::string message;
  } cases[] = {
      {"zstd_train_dict(body, 100000.0, 100)", "Invalid function parameter type Real at index 1"},
      {"zstd_train_dict(body, '8000', 100)", "Invalid function parameter type Text at index 1"},
      {"zstd_train_dict(body, 8000, '100')", "Invalid function parameter type Text at index 2"},
      {"zstd_train_dict(body, 8000, null)", "Invalid function parameter type Null at index 2"},
      {"zstd_train_dict(body, 8000, x'05')", "Invalid function parameter type Blob at index 2"},
      // The count is read before the size.
      {"zstd_train_dict(body, 1.5, 'x')", "Invalid function parameter type Text at index 2"},
      {"zstd_train_dict_and_save(body, 8000, 100, 5)",
       "Invalid function parameter type Integer at index 3"},
      {"zstd_train_dict_and_save(body, 8000, 100, 0.5)",
       "Invalid function parameter type Real at index 3"},
      {"zstd_train_dict_and_save(body, 8000, 100, x'6b')",
       "Invalid function parameter type Blob at index 3"},
      {"zstd_train_dict_and_save(body, 8000, 100, cast(x'ff' as text))", utf8},
      // Nothing to keep leaves no range to draw from; a negative size none
      // to reserve.
      {"zstd_train_dict(body, 8000, 0)", "unwinding panic"},
      {"zstd_train_dict(body, 8000, -3.5)", "unwinding panic"},
      {"zstd_train_dict(body, -1, 100)", "unwinding panic"},
  };
  for (const auto& c : cases) {
    SqlError e = db.error("select " + c.call + " from docs");
    EXPECT_EQ(e.code, SQLITE_CONSTRAINT_FUNCTION) << c.call;
    EXPECT_EQ(e.message, c.message) << c.call;
  }
  // The failed calls include some that would save, so this also shows that a refused argument does
  // not leave the dictionary table behind.
  EXPECT_EQ(db.integer("select count(*) from sqlite_schema where name = '_zstd_dicts'"), 0);
}

TEST_F(TrainDict, ArgumentsOfLaterRowsAreIgnored) {
  StderrCapture capture;
  // Only row 1 passes usable arguments; the other 299 pass 'x' and null, which are refused when
  // they come first. The ordered subquery is there to feed row 1 to the aggregate first.
  SqlValue v = db.value(
      "select length(zstd_train_dict(body, case when id = 1 then 8000 else 'x' end,"
      " case when id = 1 then 50 else null end)) from (select * from docs order by id)");
  std::string log = capture.stop();
  EXPECT_GT(v.integer, 0);
  // The space after 50 is part of the check: without it, 500 samples would match too.
  EXPECT_EQ(log_message(log, "training dict").rfind("training dict of max size 8kB with 50 ", 0),
            0u)
      << log;
}

TEST_F(TrainDict, DictionarySizeIsBoundedByTheLengthLimitAndMemory) {
  // A new limit of -1 only reads the current one, which is needed for the messages and to restore
  // it below.
  const int default_limit = sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, -1);
  SqlError e = db.error("select zstd_train_dict(body, 4611686018427387904, 100) from docs");
  EXPECT_EQ(e.message,
            fmt::format("dictionary size 4611686018427387904 exceeds the connection's length "
                        "limit of {} bytes",
                        default_limit));

  // The size becomes a memory size where it is used: the training line of a
  // 32-bit build shows 2^32 + 8000 as 8000.
  StderrCapture capture;
  // 4294975296 is 2^32 + 8000. Cut to 32 bits before the limit check it would pass as a harmless
  // 8000, so the message must name the full number. The training line is expected in the log
  // although the call fails.
  e = db.error("select zstd_train_dict(body, 4294975296, 100) from docs");
  const std::string log = capture.stop();
  EXPECT_EQ(e.message,
            fmt::format("dictionary size 4294975296 exceeds the connection's length limit of {} "
                        "bytes",
                        default_limit));
  EXPECT_EQ(log_message(log, "training dict")
                .rfind(sizeof(size_t) == 8 ? "training dict of max size 4294975kB "
                                           : "training dict of max size 8kB ",
                       0),
            0u)
      << log;

  // The bound is inclusive: 20001 is refused and 20000 accepted. The default must be back before
  // the next check, or 100000000 would be refused for its length and never reach the allocation.
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, 20000);
  EXPECT_EQ(db.error("select zstd_train_dict(body, 20001, 100) from docs").message,
            "dictionary size 20001 exceeds the connection's length limit of 20000 bytes");
  EXPECT_LE(db.integer("select length(zstd_train_dict(body, 20000, 100)) from docs"), 20000);
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, default_limit);

  // Within the limit but beyond what the allocator grants.
  const sqlite3_int64 previous = sqlite3_hard_heap_limit64(sqlite3_memory_used() + (8 << 20));
  e = db.error("select zstd_train_dict(body, 100000000, 100) from docs");
  // The heap limit holds for the whole process, so it surrounds a single query and is put back
  // before anything else runs. It left 8 MiB, or 8388608 bytes, above what was in use, far less
  // than the 100000000 asked for.
  sqlite3_hard_heap_limit64(previous);
  EXPECT_EQ(e.message, "out of memory: could not reserve 100000000 bytes for the dictionary");
}

// Follows one dictionary from training to use: the returned id, the log line and the table row
// must agree, and the compression calls then name it by that id. The round-trip query compares
// with "is not", so a null result counts as a mismatch as well.
TEST_F(TrainDict, SavedDictionaryGetsIdOneAndServesCompression) {
  StderrCapture capture;
  const int64_t id =
      db.integer("select zstd_train_dict_and_save(body, 8000, 200, 'docs') from docs");
  std::string log = capture.stop();
  EXPECT_EQ(id, 1);
  EXPECT_EQ(log_message(log, "inserted dict"),
            "inserted dict into _zstd_dicts with key docs, id 1");
  auto rows = db.rows("select id, chooser_key, typeof(dict), length(dict) from _zstd_dicts");
  // The table has a [nodict] row besides the saved one, so a single training gives two rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], text_value("[nodict]"));
  EXPECT_EQ(rows[1][0], int_value(1));
  EXPECT_EQ(rows[1][1], text_value("docs"));
  EXPECT_EQ(rows[1][2], text_value("blob"));
  EXPECT_LE(rows[1][3].integer, 8000);

  // Both frame forms round-trip through the stored dictionary, and it pays.
  EXPECT_EQ(db.integer("select count(*) from docs where"
                       " zstd_decompress(zstd_compress(body, 3, 1), 1, 1) is not body"
                       " or zstd_decompress(zstd_compress(body, 3, 1, 1), 1, 1, 1) is not body"),
            0);
  // The dictionary must save more than a quarter: if the frames without it add up to 100000 bytes,
  // those with it must stay below 75000. The dictionary's own size is not counted.
  EXPECT_LT(db.integer("select sum(length(zstd_compress(body, 3, 1))) from docs"),
            db.integer("select sum(length(zstd_compress(body, 3))) from docs") * 3 / 4);
}

// Maintenance on several threads trains with the trainer's own threads: the
// same samples (all of them kept, in row order) give the same dictionary.
TEST(TrainDictThreads, ThreadCountDoesNotChangeTheDictionary) {
  Db db;
  db.exec("create table docs (id integer primary key, body text)");
  std::mt19937 rng(77);
  for (int id = 1; id <= 3000; ++id) {
    db.rows("insert into docs (body) values (?)", {log_text(rng, 300 + rng() % 700)});
  }
  // The first call leaves the thread count out and the others pass 1, 2 and 3. Asking for 10000
  // samples of 3000 rows keeps them all, so no random choice can make the dictionaries differ.
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"one", "select zstd_train_dict_and_save(body, 20000, 10000, 'one') from docs"},
      {"one again",
       "select zstd_train_dict_and_save(body, 20000, 10000, 'one again', 1) from docs"},
      {"two", "select zstd_train_dict_and_save(body, 20000, 10000, 'two', 2) from docs"},
      {"three", "select zstd_train_dict_and_save(body, 20000, 10000, 'three', 3) from docs"},
  };
  for (const auto& [key, sql] : calls) db.exec(sql);
  const std::string first =
      db.rows("select dict from _zstd_dicts where chooser_key = 'one'").at(0).at(0).bytes;
  // Keeps the comparison below from passing on blobs that are equal because they are empty or
  // tiny.
  EXPECT_GT(first.size(), 1000u);
  for (const auto& [key, sql] : calls) {
    EXPECT_EQ(
        db.rows("select dict from _zstd_dicts where chooser_key = ?", {key}).at(0).at(0).bytes,
        first)
        << key;
  }

  // 0 and 257 lie just outside the accepted range, and '2' is refused for its type, not converted
  // to a number.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"0", "threads must be between 1 and 256"},
      {"257", "threads must be between 1 and 256"},
      {"'2'", "Invalid function parameter type Text at index 4"},
  };
  for (const auto& [threads, message] : refused) {
    SqlError e = db.error("select zstd_train_dict_and_save(body, 20000, 100, 'x', " + threads +
                          ") from docs");
    EXPECT_EQ(e.message, message) << threads;
  }
  EXPECT_EQ(db.integer("select count(*) from _zstd_dicts where chooser_key = 'x'"), 0);
}

TEST_F(TrainDict, TakenKeysAreRefusedAndNullKeysRepeat) {
  db.integer("select zstd_train_dict_and_save(body, 8000, 100, 'k') from docs");
  // The key [nodict] belongs to a row the test did not save itself, and it is as taken as 'k' is.
  for (const std::string key : {"k", "[nodict]"}) {
    SqlError e = db.error("select zstd_train_dict_and_save(body, 8000, 100, ?) from docs", {key});
    EXPECT_EQ(e.message,
              "UNIQUE constraint failed: _zstd_dicts.chooser_key\n\nCaused by:\n    Error code "
              "2067: constraint failed");
  }
  EXPECT_EQ(db.integer("select count(*) from _zstd_dicts"), 2);

  StderrCapture capture;
  // A UNIQUE column in SQLite accepts any number of NULLs, so both calls store a row. Their ids
  // follow directly on 1, which shows that the two refused inserts used up none.
  EXPECT_EQ(db.integer("select zstd_train_dict_and_save(body, 8000, 100, null) from docs"), 2);
  EXPECT_EQ(db.integer("select zstd_train_dict_and_save(body, 8000, 100, null) from docs"), 3);
  std::string log = capture.stop();
  EXPECT_EQ(count_of(log, "inserted dict into _zstd_dicts with key null, id "), 2u) << log;
  EXPECT_EQ(db.integer("select count(*) from _zstd_dicts where chooser_key is null"), 2);
}

// "unsafe use of" is SQLite's own message for a function that SQL stored in the schema may not
// call. Creating the trigger and the view succeeds; the refusal comes when a statement makes use
// of them.
TEST_F(TrainDict, OnlyTopLevelSqlMayCallTheAggregates) {
  db.exec(
      "create table events (x);"
      "create trigger train_on_insert after insert on events begin"
      "  select zstd_train_dict(body, 8000, 100) from docs; end;"
      "create view saved as select zstd_train_dict_and_save(body, 8000, 100, 'v') from docs;");
  const struct {
    std::string sql;
    std::string message;
  } cases[] = {
      {"insert into events values (1)", "unsafe use of zstd_train_dict()"},
      {"select * from saved", "unsafe use of zstd_train_dict_and_save()"},
  };
  for (const auto& c : cases) {
    SqlError e = db.error(c.sql);
    EXPECT_EQ(e.code, SQLITE_ERROR) << c.sql;
    EXPECT_EQ(e.message, c.message);
  }
  // The error in the trigger also undoes the insert that fired it.
  EXPECT_EQ(db.integer("select count(*) from events"), 0);
}

// Heap bytes in use, as the C allocator that the extension's state lives in
// counts them.
size_t heap_in_use() {
#if defined(__GLIBC__)
  // uordblks counts the bytes handed out from the arenas and hblkhd those in separately mapped
  // blocks, where glibc puts large allocations; either one alone would miss part of the state.
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return 0;
#endif
}

TEST_F(TrainDict, AbortedGroupsReleaseTheirState) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "measures the heap with glibc's mallinfo2";
#endif
  // The repeats make a small leak visible against the 32 KiB allowed below: 2000 failures losing
  // 17 bytes each add up to 34000, above 32768. Ten are enough for the second case, where a lost
  // state would hold 250 documents. Its error comes from abs of the smallest 64-bit integer, which
  // has no positive counterpart, so SQLite stops the query at row 251.
  const struct {
    std::string sql;
    std::string message;
    int repeats;
  } cases[] = {
      // The aggregate's own step fails on the first text value.
      {"select zstd_train_dict(body, 8000, 0) from docs", "unwinding panic", 2000},
      // Another expression fails after 250 values were sampled.
      {"select zstd_train_dict(case when id = 251 then abs(-9223372036854775807 - 1) else body"
       " end, 8000, 1000) from docs",
       "integer overflow", 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db.error(c.sql).message, c.message);  // warms up caches
    const size_t before = heap_in_use();
    for (int i = 0; i < c.repeats; ++i) db.error(c.sql);
    const size_t after = heap_in_use();
    EXPECT_LT(after, before + size_t{32} * 1024) << c.sql;
  }
}

}  // namespace
}  // namespace rowpack_test

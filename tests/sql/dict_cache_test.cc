// The prepared-dictionary caches as seen from SQL: their debug and trace
// lines show when a dictionary is read and prepared. Expiry after 10 idle
// seconds is covered by the cache's own unit test.
#include <fmt/format.h>

#include <thread>

#include "sqlite_fixture.h"
#include "zstd_support.h"

namespace rowpack_test {
namespace {

// Judges the dictionary caches by the lines logged to stderr while SQL runs: a "loading" line
// means that the cache had nothing usable for that call. Each test stores a dictionary, starts a
// StderrCapture, runs its statements and counts lines in what stop() returns. Connections are
// opened before the capture, because loading the extension empties the caches. The fixture holds
// just the dictionaries and the sample value, made once for the suite and only read by the tests.
// The counts hold only while no entry sits idle for 10 seconds within a test.
std::string encoder_line(int64_t id, int level) {
  return fmt::format("loading encoder dictionary {} level {} (should only happen once per 10s)", id,
                     level);
}
std::string decoder_line(int64_t id) { return fmt::format("loading decoder dictionary {}", id); }

class DictCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto records = sample_records(300, 21);
    dict_a_ = new std::string(train_dictionary(records));
    // Trained from other samples than dict_a_, since the test that replaces the bytes under an id
    // needs two dictionaries that compress differently.
    dict_b_ = new std::string(train_dictionary(sample_records(300, 22), 2048));
    value_ = new std::string(sample_records(1, 23)[0]);
  }
  static void TearDownTestSuite() {
    delete dict_a_;
    delete dict_b_;
    delete value_;
  }

  static std::string* dict_a_;
  static std::string* dict_b_;
  static std::string* value_;
};
std::string* DictCacheTest::dict_a_ = nullptr;
std::string* DictCacheTest::dict_b_ = nullptr;
std::string* DictCacheTest::value_ = nullptr;

TEST_F(DictCacheTest, EachDictionaryIsPreparedOncePerLevelAndForDecoding) {
  Db db;
  const int64_t id = store_dictionary(db, *dict_a_);
  StderrCapture capture;
  const std::string at3 = db.value("select zstd_compress(?, 3, ?)", {*value_, id}).bytes;
  EXPECT_EQ(db.value("select zstd_compress(?, 3, ?)", {*value_, id}), blob_value(at3));
  const std::string at19 = db.value("select zstd_compress(?, 19, ?)", {*value_, id}).bytes;
  EXPECT_EQ(db.value("select zstd_decompress(?, 1, ?)", {BlobParam{at3}, id}), text_value(*value_));
  EXPECT_EQ(db.value("select zstd_decompress(?, 1, ?)", {BlobParam{at19}, id}),
            text_value(*value_));
  const std::string log = capture.stop();

  EXPECT_EQ(count_of(log, encoder_line(id, 3)), 1u) << log;
  EXPECT_EQ(count_of(log, encoder_line(id, 19)), 1u) << log;
  EXPECT_EQ(count_of(log, decoder_line(id)), 1u) << log;
  // The key is the address of the sqlite3 handle, printed in decimal. Five calls log it just
  // twice, so it is not written at each use.
  const std::string key_line =
      fmt::format("Using DB Handle pointer {} as cache key", reinterpret_cast<uintptr_t>(db.get()));
  EXPECT_EQ(count_of(log, key_line), 2u) << log;
  EXPECT_NE(log.find("DEBUG rowpack::dict_management] " + encoder_line(id, 3)), std::string::npos)
      << log;
  EXPECT_NE(log.find("TRACE rowpack::dict_management] " + key_line), std::string::npos) << log;
}

TEST_F(DictCacheTest, LoadingTheExtensionAgainEmptiesTheCaches) {
  Db db;
  const int64_t id = store_dictionary(db, *dict_a_);
  StderrCapture capture;
  // This pair of calls writes one loading line of each kind and the pair after load() another,
  // which makes the counts of 2 below.
  const std::string frame = db.value("select zstd_compress(?, 3, ?, 1)", {*value_, id}).bytes;
  db.value("select zstd_decompress(?, 1, ?, 1)", {BlobParam{frame}, id});
  ASSERT_EQ(db.load(), "");
  db.value("select zstd_compress(?, 3, ?, 1)", {*value_, id});
  db.value("select zstd_decompress(?, 1, ?, 1)", {BlobParam{frame}, id});
  const std::string log = capture.stop();

  EXPECT_EQ(count_of(log, "Invalidating dict caches"), 1u) << log;
  EXPECT_EQ(count_of(log, encoder_line(id, 3)), 2u) << log;
  EXPECT_EQ(count_of(log, decoder_line(id)), 2u) << log;
}

TEST_F(DictCacheTest, CommittedNewBytesUnderAnIdAreUsedAtOnce) {
  Db db;
  const int64_t id = store_dictionary(db, *dict_a_);
  StderrCapture capture;
  const SqlValue with_a = db.value("select zstd_compress(?, 3, ?)", {*value_, id});
  // The row is read again, but the same bytes are not prepared again.
  db.rows("update _zstd_dicts set dict = dict where id = ?", {id});
  EXPECT_EQ(db.value("select zstd_compress(?, 3, ?)", {*value_, id}), with_a);
  db.rows("update _zstd_dicts set dict = ? where id = ?", {BlobParam{*dict_b_}, id});
  const SqlValue with_b = db.value("select zstd_compress(?, 3, ?)", {*value_, id});
  const std::string log = capture.stop();
  // Value and level are the same, so different output shows that the new bytes were used.
  EXPECT_NE(with_b, with_a);
  // One line for the first bytes and one for those of dict_b_; the update that wrote the same
  // bytes back adds none.
  EXPECT_EQ(count_of(log, encoder_line(id, 3)), 2u) << log;
  EXPECT_EQ(db.value("select zstd_decompress(?, 1, ?)", {BlobParam{with_b.bytes}, id}),
            text_value(*value_));
  // What a cache that never saw the old bytes makes.
  ASSERT_EQ(db.load(), "");
  EXPECT_EQ(db.value("select zstd_compress(?, 3, ?)", {*value_, id}), with_b);
}

TEST_F(DictCacheTest, AFailedLookupCachesNothing) {
  Db db;
  // Creates the _zstd_dicts table, so that the lookups fail for want of a row and not of a table.
  store_dictionary(db, *dict_a_);
  StderrCapture capture;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(db.error("select zstd_compress('x', 3, 999)").message,
              "loading dictionary from int\n\nCaused by:\n"
              "    0: getting dict with id=999 from _zstd_dicts\n"
              "    1: Query returned no rows");
    EXPECT_EQ(db.error("select zstd_decompress(x'00', 1, 999)").message,
              "load dict\n\nCaused by:\n"
              "    0: getting dict with id=999 from _zstd_dicts\n"
              "    1: Query returned no rows");
  }
  // Once the row exists the very next call finds it.
  db.rows("insert into _zstd_dicts values (999, null, ?)", {BlobParam{*dict_a_}});
  const std::string frame = db.value("select zstd_compress(?, 3, 999)", {*value_}).bytes;
  EXPECT_EQ(db.value("select zstd_decompress(?, 1, 999)", {BlobParam{frame}}), text_value(*value_));
  const std::string log = capture.stop();
  // Two failed calls and one that succeeds make 3: the line is written even when the lookup then
  // fails, and a failure leaves no entry behind for the next call to find.
  EXPECT_EQ(count_of(log, encoder_line(999, 3)), 3u) << log;
  EXPECT_EQ(count_of(log, decoder_line(999)), 3u) << log;
}

TEST_F(DictCacheTest, EachConnectionHasItsOwnEntries) {
  ScratchDir dir;
  const std::string path = dir.path("shared.db");
  Db first(path);
  const int64_t id = store_dictionary(first, *dict_a_);
  // Opened once the dictionary table exists, so that its schema has it from
  // the start; both loaded before the capture: loads empty the caches.
  Db second(path);
  StderrCapture capture;
  // Alternating makes four calls for two lines: each connection loads once, and neither pushes out
  // the other's entry.
  for (int round = 0; round < 2; ++round) {
    for (Db* db : {&first, &second}) db->value("select zstd_compress(?, 3, ?)", {*value_, id});
  }
  const std::string log = capture.stop();
  EXPECT_EQ(count_of(log, encoder_line(id, 3)), 2u) << log;
}

TEST_F(DictCacheTest, ThreadsSharingAConnectionShareItsEntries) {
  Db db;
  const int64_t id = store_dictionary(db, *dict_a_);
  const std::vector<std::string> values = sample_records(40, 24);
  StderrCapture capture;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        // Start points are 25 apart in a list of 40, so threads share values: thread 1 takes 25 to
        // 39 and then 0 to 9.
        const std::string& v = values[static_cast<size_t>((t * 25 + round) % 40)];
        // ?2 and ?3 serve both calls, so a frame is read with the dictionary and compact flag it
        // was written with; odd rounds are compact.
        SqlValue back = db.value("select zstd_decompress(zstd_compress(?1, 3, ?2, ?3), 1, ?2, ?3)",
                                 {v, id, int64_t{round % 2}});
        if (back != text_value(v)) ++failures[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string log = capture.stop();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  // One line for 100 round trips: threads that arrive together must end up with one load, not one
  // each.
  EXPECT_EQ(count_of(log, encoder_line(id, 3)), 1u);
  EXPECT_EQ(count_of(log, decoder_line(id)), 1u);
}

}  // namespace
}  // namespace rowpack_test

// zstd_compress and zstd_compress_col through SQL: round trips with every
// dictionary source and frame form, the frame layout, byte identity with a
// fresh libzstd context, the column form's pass-through and the failures.
#include <zstd.h>

#include "sqlite_fixture.h"
#include "zstd_support.h"

namespace rowpack_test {
namespace {

// Runs the compression functions through SQL and compares the blobs with frames built by
// reference_frame, or unpacks them again with zstd_decompress. The suite builds the sample records
// and trains one dictionary from them once, and the tests only read both. GoogleTest creates a new
// fixture object for each test, so every test gets its own db_ and SetUp has to store the
// dictionary again. As a result dict_id_ and *dict_ name the same dictionary bytes, which lets a
// test pass either one.
class CompressTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    samples_ = new std::vector<std::string>(sample_records(400, 7));
    dict_ = new std::string(train_dictionary(*samples_));
  }
  static void TearDownTestSuite() {
    delete samples_;
    delete dict_;
  }
  void SetUp() override { dict_id_ = store_dictionary(db_, *dict_); }

  // There is no bounds check, so callers keep i below the 400 records requested in SetUpTestSuite.
  const std::string& record(size_t i) const { return (*samples_)[i]; }

  static std::vector<std::string>* samples_;
  static std::string* dict_;
  Db db_;
  // Key of the stored copy of *dict_ in this test's db_. It is not the id that zstd keeps inside
  // the dictionary itself.
  int64_t dict_id_ = 0;
};
std::vector<std::string>* CompressTest::samples_ = nullptr;
std::string* CompressTest::dict_ = nullptr;

// The first two both mean no dictionary; the last two supply the same bytes, once by stored id and
// once directly as a blob.
enum class DictSource { kNull, kMinusOne, kId, kBlob };

TEST_F(CompressTest, RoundTripsEveryInputDictionaryAndFormMatchingAFreshContext) {
  std::string large;
  // Stops at the first record that brings the total to 300000 bytes or more; the modulo starts
  // over at record 0 if the samples run out.
  for (size_t i = 0; large.size() < 300000; ++i) large += record(i % 400);
  constexpr char kBinary[] = "\x00\x01\xff\xfe binary \x00 with NULs";
  // The explicit length keeps the embedded NULs and drops only the literal's terminator. Built
  // from the pointer alone, the string would end at its first byte and be empty.
  const std::string binary(kBinary, sizeof kBinary - 1);
  struct Input {
    const char* name;
    std::string bytes;
    bool as_text;
  };
  const Input inputs[] = {
      {"record as text", record(0), true},
      {"record as blob", record(5), false},
      {"binary blob", binary, false},
      {"large text, several chunks", large, true},
  };
  const DictSource sources[] = {DictSource::kNull, DictSource::kMinusOne, DictSource::kId,
                                DictSource::kBlob};
  for (const auto& input : inputs) {
    for (DictSource source : sources) {
      // Four inputs, four sources and two forms make 32 combinations, hence the trace that names
      // the failing one.
      for (int compact : {0, 1}) {
        SCOPED_TRACE(testing::Message() << input.name << ", dict source "
                                        << static_cast<int>(source) << ", compact " << compact);
        // Stays SQL NULL for kNull.
        Param dict = nullptr;
        if (source == DictSource::kMinusOne) dict = int64_t{-1};
        if (source == DictSource::kId) dict = dict_id_;
        if (source == DictSource::kBlob) dict = BlobParam{*dict_};
        Param data = input.as_text ? Param(input.bytes) : Param(BlobParam{input.bytes});

        SqlValue frame =
            db_.value("select zstd_compress(?, 3, ?, ?)", {data, dict, int64_t{compact}});
        ASSERT_EQ(frame.type, SQLITE_BLOB);
        const bool with_dict = source == DictSource::kId || source == DictSource::kBlob;
        // NULL and -1 must both match a reference made without a dictionary. The last argument
        // separates a dictionary given by id from the same bytes given as a blob.
        EXPECT_EQ(frame.bytes, reference_frame(input.bytes, 3, with_dict ? *dict_ : "", compact,
                                               source == DictSource::kId));

        const Param packed = BlobParam{frame.bytes};
        // The caller must repeat the dictionary and the compact flag used for compression. The
        // second argument picks the result type, 1 for text and 0 for blob, and the bytes must
        // match either way, even for the binary input.
        EXPECT_EQ(db_.value("select zstd_decompress(?, 1, ?, ?)", {packed, dict, int64_t{compact}}),
                  text_value(input.bytes));
        EXPECT_EQ(db_.value("select zstd_decompress(?, 0, ?, ?)", {packed, dict, int64_t{compact}}),
                  blob_value(input.bytes));
      }
    }
  }
}

TEST_F(CompressTest, ContextStateNeverLeaksIntoTheNextCall) {
  // Alternating forms, levels and dictionaries on one thread: every frame
  // must equal the one a fresh context makes.
  struct Step {
    int level;
    bool with_dict;
    bool compact;
  };
  // Neighbouring steps differ in their settings, so a level, dictionary or format flag left over
  // from one call would show in the next. The {19, true, true} step appears twice, first and
  // sixth, with other settings in between.
  const Step steps[] = {{19, true, true},   {1, false, false}, {3, true, false},
                        {-5, false, true},  {0, false, false}, {19, true, true},
                        {22, false, false}, {3, false, false}};
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << "level " << step.level << " dict " << step.with_dict
                                    << " compact " << step.compact);
    // Shifts the levels, -5 to 22, to valid record indexes 5 to 32. Equal levels share a record:
    // both level 3 steps compress record 13, once with the dictionary and once without.
    const int index = step.level + 10;
    const std::string& x = record(static_cast<size_t>(index));
    Param dict = step.with_dict ? Param(BlobParam{*dict_}) : Param(nullptr);
    SqlValue frame = db_.value("select zstd_compress(?, ?, ?, ?)",
                               {x, int64_t{step.level}, dict, int64_t{step.compact}});
    EXPECT_EQ(frame.bytes,
              reference_frame(x, step.level, step.with_dict ? *dict_ : "", step.compact));
  }
}

TEST_F(CompressTest, EquivalentArgumentFormsGiveIdenticalBlobs) {
  const std::string& x = record(1);
  // The shortest call is the baseline, so the loop pins the defaults: level 0, no dictionary,
  // normal form. The cast in the last statement shows that text and blob input with the same bytes
  // compress alike.
  const std::string expected = db_.value("select zstd_compress(?)", {x}).bytes;
  for (const char* sql : {"select zstd_compress(?, 0)", "select zstd_compress(?, 0, NULL)",
                          "select zstd_compress(?, 0, -1)", "select zstd_compress(?, 0, -1, 0)",
                          "select zstd_compress(cast(? as blob), 0, -1, 0)"}) {
    EXPECT_EQ(db_.value(sql, {x}), blob_value(expected)) << sql;
  }
}

TEST_F(CompressTest, FrameLayoutOfTheTwoForms) {
  const std::string& x = record(2);
  const std::string normal = db_.value("select zstd_compress(?, 3)", {x}).bytes;
  const std::string compact = db_.value("select zstd_compress(?, 3, NULL, 1)", {x}).bytes;
  EXPECT_EQ(normal.substr(0, 4), kZstdMagic);
  EXPECT_EQ(declared_content_size(normal), static_cast<int64_t>(x.size()));
  // The compact form leaves out the magic number, so a reader has to be told which form it is
  // getting.
  EXPECT_NE(compact.substr(0, 4), kZstdMagic);
  EXPECT_LT(compact.size(), normal.size());

  // A dictionary id travels in a normal frame only.
  const std::string with_dict = db_.value("select zstd_compress(?, 3, ?)", {x, dict_id_}).bytes;
  const std::string compact_dict =
      db_.value("select zstd_compress(?, 3, ?, 1)", {x, dict_id_}).bytes;
  // The frame carries the id from the dictionary's own header, not the table key dict_id_.
  EXPECT_EQ(ZSTD_getDictID_fromFrame(with_dict.data(), with_dict.size()),
            ZSTD_getDictID_fromDict(dict_->data(), dict_->size()));
  EXPECT_LT(with_dict.size(), normal.size());
  EXPECT_LT(compact_dict.size(), with_dict.size());
}

TEST_F(CompressTest, EmptyInputGivesAFrameOfAnEmptyValue) {
  SqlValue frame = db_.value("select zstd_compress('')");
  ASSERT_EQ(frame.type, SQLITE_BLOB);
  // Even an empty value gets frame bytes, so it stays distinct from NULL and unpacks to an empty
  // text or blob.
  EXPECT_FALSE(frame.bytes.empty());
  EXPECT_EQ(db_.value("select zstd_decompress(?, 1)", {BlobParam{frame.bytes}}), text_value(""));
  EXPECT_EQ(db_.value("select zstd_decompress(?, 0)", {BlobParam{frame.bytes}}), blob_value(""));
}

TEST_F(CompressTest, NullDataGivesNull) {
  EXPECT_TRUE(db_.value("select zstd_compress(NULL)").is_null());
  // NULL data gives NULL even when a dictionary and the compact flag are passed.
  EXPECT_TRUE(db_.value("select zstd_compress(NULL, 3, 1, 1)").is_null());
  EXPECT_TRUE(db_.value("select zstd_compress_col(NULL, 3, NULL, 1)").is_null());
}

TEST_F(CompressTest, ColumnFormWithoutDictionaryPassesBytesThroughAsBlob) {
  EXPECT_EQ(db_.value("select zstd_compress_col('some text', 3, NULL, 1)"),
            blob_value("some text"));
  // With no dictionary the flag is never checked, so text in its place raises no error. The
  // expected string needs its length of 2 because it starts with a NUL.
  EXPECT_EQ(db_.value("select zstd_compress_col(x'00ff', 3, NULL, 'not even read')"),
            blob_value(std::string("\x00\xff", 2)));
  // With a dictionary id the column form compresses like the plain one.
  const std::string& x = record(3);
  EXPECT_EQ(db_.value("select zstd_compress_col(?, 3, ?, 1)", {x, dict_id_}),
            db_.value("select zstd_compress(?, 3, ?, 1)", {x, dict_id_}));
}

TEST_F(CompressTest, FailuresReportTheirChain) {
  // Row 50 holds text where a blob is expected, so the lookup finds the row but reading its column
  // fails.
  db_.exec("insert into _zstd_dicts values (50, null, 'text, not a blob')");
  struct Case {
    const char* sql;
    const char* message;
  };
  // Where several arguments are bad, the message shows the order of checks: level, then compact
  // flag, then dictionary. Indexes count from 0, so level is 1, dictionary 2 and flag 3.
  // 5000000000 is above 2147483647, the largest 32-bit signed integer, and is rejected as a level
  // and as a dictionary id alike. The column form checks the input type before passing anything
  // through, and its error still names zstd_compress.
  const Case cases[] = {
      {"select zstd_compress(5)", "zstd_compress expects blob or text as input, got Integer"},
      {"select zstd_compress(1.5, 3)", "zstd_compress expects blob or text as input, got Real"},
      {"select zstd_compress_col(5, 3, NULL, 1)",
       "zstd_compress expects blob or text as input, got Integer"},
      {"select zstd_compress('x', 'a')",
       "level argument\n\nCaused by:\n    Invalid function parameter type Text at index 1"},
      {"select zstd_compress('x', 5000000000)",
       "level argument\n\nCaused by:\n    Integer 5000000000 out of range at index 1"},
      {"select zstd_compress('x', 'a', 'abc', NULL)",
       "level argument\n\nCaused by:\n    Invalid function parameter type Text at index 1"},
      {"select zstd_compress('x', 3, NULL, NULL)",
       "is_compact argument\n\nCaused by:\n    Invalid function parameter type Null at index 3"},
      // The compact flag is read before the dictionary.
      {"select zstd_compress('x', 3, 'abc', 1.5)",
       "is_compact argument\n\nCaused by:\n    Invalid function parameter type Real at index 3"},
      {"select zstd_compress('x', 3, 'abc')", "dict argument must be int or blob, got Text"},
      {"select zstd_compress('x', 3, 2.5, 0)", "dict argument must be int or blob, got Real"},
      {"select zstd_compress('x', 3, 999)",
       "loading dictionary from int\n\nCaused by:\n"
       "    0: getting dict with id=999 from _zstd_dicts\n"
       "    1: Query returned no rows"},
      {"select zstd_compress('x', 3, 50)",
       "loading dictionary from int\n\nCaused by:\n"
       "    0: getting dict with id=50 from _zstd_dicts\n"
       "    1: Invalid column type Text at index: 0, name: dict"},
      {"select zstd_compress('x', 3, 5000000000)",
       "loading dictionary from int\n\nCaused by:\n    Integer 5000000000 out of range at index 2"},
  };
  for (const auto& c : cases) {
    SqlError e = db_.error(c.sql);
    EXPECT_EQ(e.code, kConstraintFunction) << c.sql;
    EXPECT_EQ(e.message, c.message) << c.sql;
  }
}

// Uses a bare Db instead of the fixture, whose SetUp stores a dictionary, because the lookup here
// must find no table at all.
TEST(CompressWithoutDictTable, UnknownIdFailsWithTheStatementError) {
  Db db;
  SqlError e = db.error("select zstd_compress('x', 3, 7)");
  EXPECT_EQ(e.code, kConstraintFunction);
  // rfind with position 0 can only match at the start, so this is a prefix test and any text after
  // the table name is accepted.
  EXPECT_EQ(e.message.rfind("loading dictionary from int\n\nCaused by:\n"
                            "    0: getting dict with id=7 from _zstd_dicts\n"
                            "    1: no such table: _zstd_dicts",
                            0),
            0u)
      << e.message;
}

TEST_F(CompressTest, LevelsOutsideZstandardsRangeAreClamped) {
  const std::string& x = record(4);
  // The upper limit is asked of the linked library, so the test holds whatever its maximum level
  // is.
  EXPECT_EQ(db_.value("select zstd_compress(?, 1000)", {x}),
            db_.value("select zstd_compress(?, ?)", {x, int64_t{ZSTD_maxCLevel()}}));
  // -2000000000 still fits a 32-bit integer, so it passes the range check that rejects 5000000000
  // and reaches the clamping. This end is checked by round trip only, not against a particular
  // level.
  SqlValue fastest = db_.value("select zstd_compress(?, -2000000000)", {x});
  EXPECT_EQ(db_.value("select zstd_decompress(?, 1)", {BlobParam{fastest.bytes}}), text_value(x));
}

}  // namespace
}  // namespace rowpack_test

// zstd_decompress and zstd_decompress_col through SQL: edge cases of the
// input, the column form's pass-through, truncated values, the length limit
// and the failures.
#include <fmt/format.h>

#include "sqlite_fixture.h"
#include "zstd_support.h"

namespace rowpack_test {
namespace {

// Feeds the SQL decompression functions frames that zstd_compress made through the same
// connection, whole, joined, cut short or read with the wrong arguments. compress() hands back a
// frame's bytes and decompress() binds them again as a blob; both paste their extra arguments into
// the SQL as text, so a frame written with the compact flag must be read with it too. Failing
// calls go through error() instead, which gives the result code and the chain of causes. The
// fixture and its Db are built anew for each test, so tables and a lowered length limit don't
// carry over.
class DecompressTest : public ::testing::Test {
 protected:
  std::string compress(const std::string& x, const std::string& args = "3") {
    return db_.value("select zstd_compress(?, " + args + ")", {x}).bytes;
  }
  SqlValue decompress(const std::string& frame, const std::string& args = "1") {
    return db_.value("select zstd_decompress(?, " + args + ")", {BlobParam{frame}});
  }

  Db db_;
};

// NULL gives NULL before the dictionary is looked up: id 5 would fail here, since this connection
// has no _zstd_dicts table. The output flag is still checked first, so a NULL flag is an error
// even with a NULL value.
TEST_F(DecompressTest, NullAndEmptyInputs) {
  EXPECT_TRUE(db_.value("select zstd_decompress(NULL, 0)").is_null());
  EXPECT_TRUE(db_.value("select zstd_decompress(NULL, 1, 5, 1)").is_null());
  EXPECT_TRUE(db_.value("select zstd_decompress_col(NULL, 1, 5, 1)").is_null());
  // A zero-length blob holds no frame: an empty value of the asked type.
  EXPECT_EQ(db_.value("select zstd_decompress(x'', 1)"), text_value(""));
  EXPECT_EQ(db_.value("select zstd_decompress(x'', 0)"), blob_value(""));
  EXPECT_EQ(db_.value("select zstd_decompress(x'', 0, NULL, 1)"), blob_value(""));
}

// Decoding has to go on after a frame ends for as long as input is left; stopping at the first end
// would return only the first part. The compact flag holds for all the frames of a value.
TEST_F(DecompressTest, ConcatenatedFramesDecodeToConcatenatedContents) {
  const std::string a(70000, 'a');  // more than one decoding chunk
  const std::string b = "second frame";
  EXPECT_EQ(decompress(compress(a) + compress(b)), text_value(a + b));
  EXPECT_EQ(decompress(compress(b) + compress(a) + compress("")), text_value(b + a));
  EXPECT_EQ(decompress(compress(b, "3, NULL, 1") + compress(a, "3, NULL, 1"), "0, NULL, 1"),
            blob_value(b + a));
}

TEST_F(DecompressTest, ValuesThatExpandFarBeyondTheirSizeComeBackWhole) {
  std::string x;
  for (int i = 0; x.size() < 3'000'000; ++i) x += "row " + std::to_string(i % 1000) + ";";
  for (const char* form : {"0", "1"}) {
    const std::string frame = compress(x, std::string("3, NULL, ") + form);
    // Guards the premise: the frame must stay under about 60,000 bytes for 3,000,000 of text, so
    // that a buffer sized as a small multiple of the input is far too short.
    ASSERT_GT(x.size(), 50 * frame.size());
    EXPECT_EQ(decompress(frame, std::string("0, NULL, ") + form), blob_value(x)) << form;
  }
}

TEST_F(DecompressTest, BytesThatAreNotUtf8StillComeBackAsText) {
  const std::string bad("\xff\xfe\x80", 3);
  SqlValue v = db_.value("select zstd_decompress(zstd_compress(?), 1)", {BlobParam{bad}});
  EXPECT_EQ(v, text_value(bad));
}

// A NULL dictionary means different things to the two functions: the column form takes the value
// as never compressed and returns it, while zstd_decompress decodes it without a dictionary. To
// make the column form decode without one, pass -1.
TEST_F(DecompressTest, ColumnFormWithoutDictionaryReturnsTheArgumentUnchanged) {
  struct Case {
    const char* value;
    SqlValue expected;
  };
  // The blob is not a frame, so decoding it would fail. It starts with a zero byte, so its
  // expected string needs the explicit length 3; a C string would end at once.
  const Case cases[] = {
      {"NULL", SqlValue{}},
      {"5", int_value(5)},
      {"1.5", SqlValue{SQLITE_FLOAT, 0, 1.5, {}}},
      {"'plain text'", text_value("plain text")},
      {"x'0001ff'", blob_value(std::string("\x00\x01\xff", 3))},
      // Text that is not valid UTF-8 passes through as well.
      {"cast(x'ff80c0' as text)", text_value("\xff\x80\xc0")},
  };
  for (const auto& c : cases) {
    // The output flag is 1 in each call, yet the blob must come back as a blob: a value passed
    // through keeps its own type.
    const std::string sql = std::string("select zstd_decompress_col(") + c.value + ", 1, NULL, 1)";
    EXPECT_EQ(db_.value(sql), c.expected) << sql;
  }
  // Nothing else is read: the other arguments may be anything.
  EXPECT_EQ(db_.value("select zstd_decompress_col('t', 'x', NULL, 'y')"), text_value("t"));
}

TEST_F(DecompressTest, TruncatedValuesFailInsteadOfReturningAPrefix) {
  std::string text;
  // 200,000 bytes are more than the 128 KiB a zstd block can hold, so the frame has at least two
  // blocks, and with its last byte missing the first can still be decoded. That output must not be
  // returned.
  for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i * 7919) + "\n";
  const std::string normal = compress(text);
  const std::string compact = compress(text, "3, NULL, 1");
  struct Case {
    const char* name;
    std::string value;
    const char* args;
  };
  // Three bytes are fewer than the four of a zstd magic number. Where the second frame is cut, the
  // whole first one must not count as success. The last case passes -1, which reads a frame
  // written without a dictionary just as NULL does.
  const Case cases[] = {
      {"normal, last byte missing", normal.substr(0, normal.size() - 1), "1"},
      {"normal, half", normal.substr(0, normal.size() / 2), "1"},
      {"normal, inside the header", normal.substr(0, 3), "1"},
      {"second frame cut", normal + normal.substr(0, normal.size() / 3), "1"},
      {"compact, last byte missing", compact.substr(0, compact.size() - 1), "1, NULL, 1"},
      {"compact, half", compact.substr(0, compact.size() / 2), "0, -1, 1"},
  };
  for (const auto& c : cases) {
    SqlError e =
        db_.error(std::string("select zstd_decompress(?, ") + c.args + ")", {BlobParam{c.value}});
    EXPECT_EQ(e.code, kConstraintFunction) << c.name;
    EXPECT_EQ(e.message, "decoding\n\nCaused by:\n    input is truncated: frame not complete")
        << c.name;
  }
}

TEST_F(DecompressTest, OutputBeyondTheLengthLimitIsTooBigWithoutGrowingFirst) {
  // The values are made before the limit is lowered, since a 10,000,000-byte zeroblob would itself
  // exceed it. The cast is needed because || yields text, which zstd_decompress refuses.
  db_.exec(
      "create table packed(name text, v blob);"
      "insert into packed values"
      " ('normal 10M', zstd_compress(zeroblob(10000000))),"
      " ('compact 10M', zstd_compress(zeroblob(10000000), 3, NULL, 1)),"
      " ('normal at limit', zstd_compress(zeroblob(1000000))),"
      " ('compact at limit', zstd_compress(zeroblob(1000000), 3, NULL, 1)),"
      " ('normal over limit', zstd_compress(zeroblob(1000001))),"
      " ('two frames over limit',"
      "  cast(zstd_compress(zeroblob(600000)) || zstd_compress(zeroblob(600000)) as blob));");
  sqlite3_limit(db_.get(), SQLITE_LIMIT_LENGTH, 1000000);
  struct Case {
    const char* name;
    bool compact;
    bool fits;
  };
  // The limit is inclusive: 1,000,000 bytes fit and 1,000,001 do not. The two frames hold 600,000
  // bytes each, so either would fit alone, and only their total of 1,200,000 is too big.
  const Case cases[] = {
      {"normal 10M", false, false},        {"compact 10M", true, false},
      {"normal at limit", false, true},    {"compact at limit", true, true},
      {"normal over limit", false, false}, {"two frames over limit", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sql = std::string("select length(zstd_decompress(v, 0, NULL, ") +
                            (c.compact ? "1" : "0") + ")) from packed where name = ?";
    // Resets SQLite's high-water mark to the memory in use now, so that the later readings cover
    // this query alone.
    sqlite3_memory_highwater(1);
    if (c.fits) {
      EXPECT_EQ(db_.integer(sql, {c.name}), 1000000);
      EXPECT_GE(sqlite3_memory_highwater(0), 1'000'000);  // the result was counted
    } else {
      EXPECT_EQ(db_.error(sql, {c.name}).code, SQLITE_TOOBIG);
    }
    // The output never takes much more than the limit itself.
    EXPECT_LT(sqlite3_memory_highwater(0), 4'000'000);
  }
}

// One statement reading many values with one dictionary sizes each output
// from the values before it and, after a while, decodes with its own copy of
// the dictionary: values that expand far more, or are larger, than any
// before them, and broken ones, must still read exactly as the first value
// of a statement would.
TEST_F(DecompressTest, LongReadsWithOneDictionaryReturnEveryValueWhole) {
  const int64_t id = store_dictionary(db_, train_dictionary(sample_records(300, 41)));
  std::vector<std::string> values = sample_records(40, 42);
  std::string repetitive;  // expands far more than the records
  for (int i = 0; repetitive.size() < 300'000; ++i) repetitive += "row " + std::to_string(i % 50);
  std::string varied;  // expands little, larger than any record
  // A fixed generator keeps the test repeatable: unsigned arithmetic wraps modulo 2^32, and the
  // shift drops the low bits, which cycle quickly. x starts 7, 3429651764, so the text starts
  // "0,26794154,".
  for (uint32_t x = 7; varied.size() < 60'000; x = x * 1103515245 + 12345) {
    varied += std::to_string(x >> 7) + ",";
  }
  values.push_back(repetitive);                    // larger than the copy's room
  values.push_back(repetitive.substr(0, 90'000));  // fits, expands more than any before
  values.push_back(varied);
  values.push_back(values[3]);
  values.push_back(repetitive.substr(0, 2'000));
  // The first records took positions 0 to 39 and the five values above 40 to 44, so these take 45
  // to 64. Row 45, cut short further down, is thus an ordinary record with 45 values ahead of it
  // in a full read.
  for (const std::string& r : sample_records(20, 43)) values.push_back(r);

  db_.exec("create table expected(i integer primary key, v text)");
  for (size_t i = 0; i < values.size(); ++i) {
    db_.rows("insert into expected values (?, ?)", {static_cast<int64_t>(i), values[i]});
  }
  const std::vector<Row> want = db_.rows("select i, v from expected order by i");
  for (const char* compact : {"1", "0"}) {
    SCOPED_TRACE(std::string("compact ") + compact);
    const std::string args = fmt::format("{}, {}", id, compact);
    db_.exec(
        "drop table if exists packed; create table packed(i integer primary key, v blob);"
        "insert into packed select i, zstd_compress(v, 19, " +
        args + ") from expected");
    EXPECT_TRUE(db_.rows("select i, zstd_decompress(v, 1, " + args + ") from packed order by i") ==
                want);
    // A broken value fails the same way first in the statement or late in it.
    const std::string cut = db_.value("select v from packed where i = 45").bytes;
    db_.rows("update packed set v = ? where i = 45", {BlobParam{cut.substr(0, cut.size() - 3)}});
    const std::string sql =
        "select zstd_decompress(v, 1, " + args + ") from packed where i >= ? order by i";
    // The broken row is the first this statement reads; the next statement reads 45 good values
    // before it.
    const SqlError first = db_.error(sql, {int64_t{45}});
    const SqlError late = db_.error(sql, {int64_t{0}});
    EXPECT_EQ(late.code, first.code);
    EXPECT_EQ(late.message, first.message);
    EXPECT_NE(first.message.find("decoding"), std::string::npos) << first.message;
  }
}

TEST_F(DecompressTest, FailuresReportTheirChain) {
  const std::string normal = compress("some value to compress");
  const std::string compact = compress("some value to compress", "3, NULL, 1");
  const std::string dict = train_dictionary(sample_records(300, 3));
  // A normal frame records the id of its dictionary, so reading it without one is noticed as a
  // mismatch rather than decoded into wrong text.
  const std::string with_dict =
      db_.value("select zstd_compress(?, 3, ?)", {sample_records(1, 4)[0], BlobParam{dict}}).bytes;
  struct Case {
    const char* sql;
    std::vector<Param> params;
    const char* message;  // exact, or the prefix when `prefix` is set
    bool prefix = false;
  };
  // The cases also pin the order of checks: the output flag comes before the value, even a NULL
  // one, and the value's type before the dictionary. Indexes in the messages count from 0, so
  // index 1 is the second argument. Bytes after a complete frame are taken as the start of
  // another, which is why "garbage" fails.
  const Case cases[] = {
      {"select zstd_decompress(NULL, NULL)",
       {},
       "output_text arg invalid\n\nCaused by:\n    Invalid function parameter type Null at index "
       "1"},
      {"select zstd_decompress(x'00', 'yes')",
       {},
       "output_text arg invalid\n\nCaused by:\n    Invalid function parameter type Text at index "
       "1"},
      {"select zstd_decompress('abc', 1)", {}, "zstd_decompress expects blob as input, got Text"},
      {"select zstd_decompress(5, 0)", {}, "zstd_decompress expects blob as input, got Integer"},
      {"select zstd_decompress_col(2.5, 0, 1, 1)",
       {},
       "zstd_decompress expects blob as input, got Real"},
      {"select zstd_decompress(x'00', 1, 'abc')",
       {},
       "dict argument must be int or blob, got Text"},
      // The dictionary is read before the compact flag.
      {"select zstd_decompress(x'00', 1, 1.5, NULL)",
       {},
       "dict argument must be int or blob, got Real"},
      {"select zstd_decompress(x'00', 1, 5000000000)",
       {},
       "load dict\n\nCaused by:\n    Integer 5000000000 out of range at index 2"},
      {"select zstd_decompress(x'00', 1, 7)",
       {},
       "load dict\n\nCaused by:\n    0: getting dict with id=7 from _zstd_dicts\n"
       "    1: no such table: _zstd_dicts",
       true},
      {"select zstd_decompress(x'00', 1, x'37a430ec01000000ffffffffffffffffffff')",
       {},
       "dict load doesn't work\n\nCaused by:\n    Dictionary is corrupted"},
      {"select zstd_decompress(x'00', 1, NULL, NULL)",
       {},
       "argument 'compact'\n\nCaused by:\n    Invalid function parameter type Null at index 3"},
      {"select zstd_decompress(?, 1)",
       {BlobParam{compact}},
       "decoding\n\nCaused by:\n    Unknown frame descriptor"},
      {"select zstd_decompress(?, 1, NULL, 1)",
       {BlobParam{normal}},
       "decoding\n\nCaused by:\n    ",
       true},
      {"select zstd_decompress(?, 1)",
       {BlobParam{with_dict}},
       "decoding\n\nCaused by:\n    Dictionary mismatch"},
      {"select zstd_decompress(?, 1)",
       {BlobParam{normal + "garbage"}},
       "decoding\n\nCaused by:\n    Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    SqlError e = db_.error(c.sql, c.params);
    EXPECT_EQ(e.code, kConstraintFunction) << c.sql;
    if (c.prefix) {
      // rfind with start 0 can match only at the very beginning, so this is a prefix test.
      EXPECT_EQ(e.message.rfind(c.message, 0), 0u) << c.sql << " gave " << e.message;
    } else {
      EXPECT_EQ(e.message, c.message) << c.sql;
    }
  }
}

}  // namespace
}  // namespace rowpack_test

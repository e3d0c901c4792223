// Hostile and malformed input through SQL. Every input must give a clear
// error or a correct result, never a crash, and no row of a compressed table
// may be lost or changed on the way. The cases are tables; each group prints
// how many inputs it tried.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <random>

#include "../stderr_capture.h"
#include "reliability_support.h"
#include "support/text.h"

namespace rowpack_test {
namespace {

// check_case turns these into a verdict. For the kinds that allow an error, the message must still
// contain an alternative from the case's text, so a failure with an unexpected message is reported
// even where failing is acceptable.
enum class Expect {
  Error,          // fails, and the message contains `text`
  Value,          // gives exactly `value`
  ErrorOrValue,   // either of the two above (where both are acceptable)
  ErrorOrPrefix,  // fails with `text`, or gives a prefix of `value`'s bytes
  // Fails with `text` or gives some value: a compact frame carries no
  // checksum and no dictionary id, so a wrong dictionary or a flipped
  // literal can decode to other bytes without anything noticing.
  ErrorOrAnyValue,
};

// One row of a test table. check_case runs it and judges the outcome by expect; text matters only
// for the kinds that allow an error, and value only for the kinds that compare a result.
struct BadInput {
  std::string name;
  std::string sql;  // one statement giving one row of one column
  // Bound in order to ?1, ?2 and so on, so awkward bytes reach the SQL function without any
  // quoting.
  std::vector<Cell> params;
  Expect expect;
  std::string text;  // part of the error message; alternatives separated by '|'
  Cell value;
};

// Counts for the summary line a group prints. In check_case each tried input lands in either
// errors or values, so those two add up to tried.
struct Tally {
  long tried = 0, errors = 0, values = 0;
};

// Runs one case; returns what was wrong, empty when it behaved.
std::string check_case(Conn& conn, const BadInput& c, Tally& tally) {
  ++tally.tried;
  std::string error;
  // An empty optional means the statement failed and error holds the message. A null result is
  // still a value, because the optional then holds a Cell.
  std::optional<Cell> got = conn.one(c.sql, c.params, error);
  const bool failed = !got.has_value();
  if (failed) {
    ++tally.errors;
  } else {
    ++tally.values;
  }
  // `text` may list alternatives separated by '|'.
  bool error_ok = false;
  // Walks the alternatives in text. For "unwinding panic|target db load must be greater than 0"
  // the first pass takes characters 0 to 14, the bar is at 15 and from becomes 16; the second pass
  // finds no bar, takes the rest and moves from past the end. Empty text still gets one pass and
  // matches every non-empty message, while an empty error message matches nothing.
  for (size_t from = 0; failed && !error.empty() && from <= c.text.size();) {
    size_t bar = c.text.find('|', from);
    if (bar == std::string::npos) bar = c.text.size();
    if (error.find(c.text.substr(from, bar - from)) != std::string::npos) error_ok = true;
    from = bar + 1;
  }
  // The cases that are satisfied return here. Those that break out fall through to the shared
  // description of what went wrong.
  switch (c.expect) {
    case Expect::Error:
      if (error_ok) return "";
      break;
    case Expect::Value:
      if (!failed && *got == c.value) return "";
      break;
    case Expect::ErrorOrValue:
      if (error_ok || (!failed && *got == c.value)) return "";
      break;
    case Expect::ErrorOrPrefix:
      // The result must have the type of the full value as well as its leading bytes. An empty
      // text counts as a prefix of a text value, but an empty blob does not. A result longer than
      // the value is refused by the size comparison.
      if (error_ok || (!failed && got->type == c.value.type &&
                       c.value.bytes.compare(0, got->bytes.size(), got->bytes) == 0 &&
                       got->bytes.size() <= c.value.bytes.size())) {
        return "";
      }
      break;
    case Expect::ErrorOrAnyValue:
      if (error_ok || !failed) return "";
      break;
  }
  // The wanted value is named when it is not null, or when the case demands exactly that value, so
  // that an expected null is shown too.
  return c.name + ": got " + (failed ? "error \"" + error + "\"" : describe(*got)) +
         (c.text.empty() ? "" : ", wanted an error with \"" + c.text + "\"") +
         (c.value.type != SQLITE_NULL || c.expect == Expect::Value ? " or " + describe(c.value)
                                                                   : "");
}

// The connection still answers.
void expect_usable(Conn& conn) {
  // The ASSERT below ends only this helper. The test that called it goes on with its next input,
  // so one broken case does not hide the later ones.
  std::string error;
  auto one = conn.one("select 1", {}, error);
  ASSERT_TRUE(one && one->bytes == "1") << "connection unusable: " << error;
}

// A compressed table whose rows are compared before and after hostile calls.
struct Guard {
  // The reference copy that verify compares with, in ascending id order. Only write adds to it, so
  // a test that changes the table in another way would make verify report a difference.
  std::vector<std::vector<Cell>> rows;  // id, kind, body as written

  // May be called repeatedly on one table: ids continue from the number of rows already held, so
  // 200 rows and then 20 more get ids 1 to 200 and 201 to 220.
  void write(Conn& conn, const std::string& table, int count, std::mt19937_64& rng) {
    for (int i = 0; i < count; ++i) {
      // Each fourth row, starting with the first, gets the kind "[nodict]" and the rest get "a",
      // so 200 rows make 50 and 150. The size passed for the body ranges from 300 to 1199.
      std::vector<Cell> row = {int_cell(static_cast<int64_t>(rows.size() + 1)),
                               text_cell(i % 4 == 0 ? "[nodict]" : "a"),
                               text_cell(record_text(rng, 300 + rng() % 900))};
      std::string error;
      conn.column("insert into " + table + "(id, kind, body) values (?1, ?2, ?3)", row, error);
      ASSERT_EQ(error, "") << table;
      // Recorded only after the insert succeeded, so the copy never holds a row the table refused.
      rows.push_back(std::move(row));
    }
  }

  // Every row reads back through the view exactly as written.
  std::string verify(Conn& conn, const std::string& table) const {
    std::string error;
    // The ordering is needed because the comparison below goes by position and rows is kept in id
    // order.
    auto got = conn.rows("select id, kind, body from " + table + " order by id", error);
    if (!error.empty()) return "reading " + table + ": " + error;
    // Compares the number of rows and each cell of each row, so a missing, extra or altered row
    // all end here.
    if (got != rows) {
      return table + ": " + std::to_string(got.size()) + " rows read back, " +
             std::to_string(rows.size()) + " written, or some differ";
    }
    return "";
  }
};

// The chooser is the kind column, so rows are grouped by the "a" and "[nodict]" values that
// Guard::write puts there.
const std::string kGuardConfig =
    R"({"table": "docs", "column": "body", "compression_level": 3, "dict_chooser": "kind",)"
    R"( "min_dict_size_bytes_for_training": 500})";

// A database with two stored dictionaries, a compressed table, and frames
// of one value in every form.
class BadInputs : public ::testing::Test {
 protected:
  // The order matters. Dictionaries are trained first so their ids can be used in SQL, docs is
  // filled before it is enabled, and maintenance runs before the last 20 rows go in, so that the
  // table holds rows from before and after a maintenance run. A fatal failure here keeps the test
  // body from running.
  void SetUp() override {
    ASSERT_TRUE(conn_.ok()) << conn_.open_error();
    // The fixed seed gives the same sequence of draws on each run, so a failing case can be
    // repeated.
    std::mt19937_64 rng(5);
    ASSERT_EQ(conn_.try_exec("create table samples(grp int, v text);"
                             "create table docs(id integer primary key, kind text, body text)"),
              "");
    // Tables whose behaviour a view could not keep: enabling refuses them.
    ASSERT_EQ(
        conn_.try_exec("create table with_triggers(id integer primary key, v text);"
                       "create trigger with_triggers_touch after update on with_triggers "
                       "begin select 1; end;"
                       "create table computed(id integer primary key, v text, "
                       "up text generated always as (upper(v)));"
                       "create table keyed_only(id integer primary key, v text) without rowid;"
                       "create table typed(id integer primary key, v text) strict;"
                       "create table checked(id integer primary key, v text check (v <> ''));"
                       "create table shadowed(id text primary key, rowid int, _rowid_ int, "
                       "oid int, v text);"
                       "create table by_expression(id integer primary key, v text);"
                       "create index by_expression_lower on by_expression(lower(v))"),
        "");
    std::string error;
    // Two groups of 200 samples give two dictionaries. The group number is also passed to
    // record_text, and dict_ids_[0] and dict_ids_[1] belong to groups 0 and 1.
    for (int g = 0; g < 2; ++g) {
      for (int i = 0; i < 200; ++i) {
        conn_.column("insert into samples values (?1, ?2)",
                     {int_cell(g), text_cell(record_text(rng, 200 + rng() % 500, g))}, error);
      }
      // The last argument is the key the dictionary is stored under. Both dictionaries are saved
      // with null: SQLite's UNIQUE treats nulls as distinct, whereas a repeated real key is
      // refused, as the arguments test shows.
      auto id = conn_.one(
          "select zstd_train_dict_and_save(v, 4096, 200, null) from samples where grp = ?1",
          {int_cell(g)}, error);
      ASSERT_TRUE(id) << error;
      // Kept as text, because the tests paste the id into their SQL.
      dict_ids_.push_back(id->bytes);
    }
    guard_.write(conn_, "docs", 200, rng);
    // From here on docs is reached through a view of the same name, so the Guard statements work
    // unchanged before and after enabling.
    auto done = conn_.one("select zstd_enable_transparent(?1)", {text_cell(kGuardConfig)}, error);
    ASSERT_TRUE(done) << error;
    // The arguments are the time limit, here null, and the target load. The tests take a result of
    // 0 as the sign of a completed run.
    auto rc = conn_.one("select zstd_incremental_maintenance(null, 1)", {}, error);
    ASSERT_TRUE(rc && rc->bytes == "0") << error;
    guard_.write(conn_, "docs", 20, rng);  // pending rows for later calls
    // Proves the starting state, so that a difference found after a group of inputs comes from
    // those inputs.
    ASSERT_EQ(guard_.verify(conn_, "docs"), "");

    original_ = record_text(rng, 2000);
    // The loop order fixes the indexes in frames_: form 0 without and with the dictionary gives 0
    // and 1, then form 1 gives 2 and 3. The accessors below rely on it, so swapping the loops
    // would hand out the wrong frames.
    for (const char* form : {"0", "1"}) {
      for (const std::string& dict : {std::string("null"), dict_ids_[0]}) {
        auto f = conn_.one("select zstd_compress(?1, 3, " + dict + ", " + form + ")",
                           {text_cell(original_)}, error);
        ASSERT_TRUE(f && f->type == SQLITE_BLOB) << error;
        frames_.push_back(f->bytes);
      }
    }
  }

  // Frames of `original_`: normal no dictionary, normal with dictionary 1,
  // compact no dictionary, compact with dictionary 1.
  const std::string& normal() const { return frames_[0]; }
  // The accessors return references into frames_, not copies. The frame tests compare these
  // addresses to tell which form they hold.
  const std::string& normal_dict() const { return frames_[1]; }
  const std::string& compact() const { return frames_[2]; }
  const std::string& compact_dict() const { return frames_[3]; }

  // Runs a group in order on one shared connection, so a case can depend on what an earlier one
  // left in the database. A bad outcome is recorded without stopping the loop, and the connection
  // is tried after each input. The rows are checked once, after the last case, so a lost row
  // points to the group and not to one input.
  void run_table(const char* group, const std::vector<BadInput>& cases) {
    Tally tally;
    for (const BadInput& c : cases) {
      std::string problem = check_case(conn_, c, tally);
      EXPECT_EQ(problem, "");
      expect_usable(conn_);
    }
    EXPECT_EQ(guard_.verify(conn_, "docs"), "");
    // The zero crashes are literal text: a crash would end the process before this line could
    // print. The rows are read again here to choose the last words.
    std::printf("bad-input %s: %ld inputs tried (%ld errors, %ld results), 0 crashes, %s\n", group,
                tally.tried, tally.errors, tally.values,
                guard_.verify(conn_, "docs").empty() ? "0 values lost" : "VALUES LOST");
  }

  // Must stay above conn_. Members are constructed in declaration order and destroyed in reverse,
  // so the directory exists when the database is opened and outlives the connection.
  ScratchDir dir_;
  Conn conn_{dir_.path("bad.db")};
  Guard guard_;
  // Ids of the two stored dictionaries, in the order of the sample groups.
  std::vector<std::string> dict_ids_;
  // The plain text behind the frames, and so the expected result wherever a frame should decode.
  std::string original_;
  std::vector<std::string> frames_;
};

TEST_F(BadInputs, FramesThatAreCorruptTruncatedOrReadWrongly) {
  const Cell text = text_cell(original_);
  const std::string d1 = dict_ids_[0], d2 = dict_ids_[1];
  // Bytes 0 to 3 of a normal frame are the zstd magic number, so index 4 is the frame header
  // descriptor.
  std::string bad_header = normal();
  bad_header[4] = static_cast<char>(bad_header[4] | 0x08);  // reserved descriptor bit
  // A skippable frame is a four-byte magic number, a four-byte little-endian length, here 4, and
  // that many bytes of content, here "skip". The explicit count of 12 is needed because the length
  // field contains zero bytes, at which a plain C string would end.
  std::string skippable("\x50\x2a\x4d\x18\x04\x00\x00\x00skip", 12);
  // The magic number makes zstd parse the rest as a structured dictionary, which the garbage
  // cannot satisfy. Bytes without that magic, such as x'00112233' in a case below, are taken as
  // raw content and load without complaint.
  std::string dict_magic_garbage = std::string("\x37\xa4\x30\xec", 4) + std::string(200, 'x');

  // The arguments of zstd_decompress are the frame, the text output flag, the dictionary as an id
  // or a blob, and the compact flag. A normal frame made with a dictionary records its id, so the
  // wrong one must be named as a mismatch; a compact frame has no such record, so its
  // wrong-dictionary cases accept any value. The literal for the non-UTF-8 text is split before b,
  // because b is a hex digit and would be taken into the \xff escape.
  std::vector<BadInput> cases = {
      {"reserved header bit",
       "select zstd_decompress(?1, 1)",
       {blob_cell(bad_header)},
       Expect::Error,
       "decoding"},
      {"compact frame read as normal",
       "select zstd_decompress(?1, 1, null, 0)",
       {blob_cell(compact())},
       Expect::Error,
       "decoding"},
      {"normal frame read as compact",
       "select zstd_decompress(?1, 1, null, 1)",
       {blob_cell(normal())},
       Expect::Error,
       "decoding"},
      {"dictionary frame without dictionary",
       "select zstd_decompress(?1, 1)",
       {blob_cell(normal_dict())},
       Expect::Error,
       "decoding"},
      {"normal frame, other stored dictionary",
       "select zstd_decompress(?1, 1, " + d2 + ", 0)",
       {blob_cell(normal_dict())},
       Expect::Error,
       "Dictionary mismatch"},
      {"compact frame, other stored dictionary",
       "select zstd_decompress(?1, 1, " + d2 + ", 1)",
       {blob_cell(compact_dict())},
       Expect::ErrorOrAnyValue,
       "decoding"},
      {"compact frame, no dictionary",
       "select zstd_decompress(?1, 1, null, 1)",
       {blob_cell(compact_dict())},
       Expect::ErrorOrAnyValue,
       "decoding"},
      {"right dictionary as blob",
       "select zstd_decompress(?1, 1, (select dict from _zstd_dicts where id = " + d1 + "), 1)",
       {blob_cell(compact_dict())},
       Expect::Value,
       "",
       text},
      {"dictionary blob with magic and garbage",
       "select zstd_decompress(?1, 1, ?2, 0)",
       {blob_cell(normal()), blob_cell(dict_magic_garbage)},
       Expect::Error,
       "dict load doesn't work"},
      {"raw-content dictionary on a frame without one",
       "select zstd_decompress(?1, 1, x'00112233', 0)",
       {blob_cell(normal())},
       Expect::Value,
       "",
       text},
      {"skippable frame only",
       "select zstd_decompress(?1, 0)",
       {blob_cell(skippable)},
       Expect::Value,
       "",
       blob_cell("")},
      {"skippable frame then a frame",
       "select zstd_decompress(?1, 1)",
       {blob_cell(skippable + normal())},
       Expect::Value,
       "",
       text},
      {"empty blob", "select zstd_decompress(x'', 1)", {}, Expect::Value, "", text_cell("")},
      {"text instead of blob",
       "select zstd_decompress('abc', 1)",
       {},
       Expect::Error,
       "zstd_decompress expects blob as input, got Text"},
      {"integer instead of blob",
       "select zstd_decompress(7, 1)",
       {},
       Expect::Error,
       "zstd_decompress expects blob as input, got Integer"},
      {"null output flag",
       "select zstd_decompress(?1, null)",
       {blob_cell(normal())},
       Expect::Error,
       "output_text arg invalid"},
      {"text dictionary",
       "select zstd_decompress(?1, 1, 'abc')",
       {blob_cell(normal())},
       Expect::Error,
       "dict argument must be int or blob, got Text"},
      {"real dictionary",
       "select zstd_decompress(?1, 1, 1.5)",
       {blob_cell(normal())},
       Expect::Error,
       "dict argument must be int or blob, got Real"},
      {"null compact flag",
       "select zstd_decompress(?1, 1, null, null)",
       {blob_cell(normal())},
       Expect::Error,
       "argument 'compact'"},
      {"dictionary id 0",
       "select zstd_decompress(?1, 1, 0)",
       {blob_cell(normal())},
       Expect::Error,
       "load dict"},
      {"dictionary id -2",
       "select zstd_decompress(?1, 1, -2)",
       {blob_cell(normal())},
       Expect::Error,
       "load dict"},
      {"dictionary id beyond 32 bits",
       "select zstd_decompress(?1, 1, 2147483648)",
       {blob_cell(normal())},
       Expect::Error,
       "load dict"},
      {"dictionary id minimum 64-bit",
       "select zstd_decompress(?1, 1, -9223372036854775808)",
       {blob_cell(normal())},
       Expect::Error,
       "load dict"},
      {"column form, non-UTF-8 text passed through",
       "select zstd_decompress_col(cast(x'61ff62' as text), 1, null, 1)",
       {},
       Expect::ErrorOrValue,
       "unwinding panic",
       text_cell("a\xff"
                 "b")},
  };
  // Every single-byte corruption of a frame with and without dictionary.
  for (const std::string* frame : {&normal_dict(), &compact_dict()}) {
    // Compares addresses, not contents. It works because the loop list holds pointers to the same
    // strings the accessors return.
    const bool is_compact = frame == &compact_dict();
    // One case for each byte position, so the header, the body and whatever ends the frame are
    // each hit in turn.
    for (size_t p = 0; p < frame->size(); ++p) {
      std::string broken = *frame;
      // XOR with a nonzero constant always changes the byte, so no case is the intact frame by
      // accident. A byte of 0x00 becomes 0xa5, and 0xa5 becomes 0x00.
      broken[p] = static_cast<char>(broken[p] ^ 0xa5);
      cases.push_back(
          {std::string(is_compact ? "compact" : "normal") + " frame, byte " + std::to_string(p) +
               " flipped",
           "select zstd_decompress(?1, 1, " + d1 + ", " + (is_compact ? "1" : "0") + ")",
           {blob_cell(broken)},
           Expect::ErrorOrAnyValue,
           "decoding"});
    }
  }
  // Every truncation: an error or the bytes decoded so far.
  for (const std::string* frame : {&normal(), &compact_dict()}) {
    const bool is_compact = frame == &compact_dict();
    // Starts at the empty blob and stops one byte short of the full frame, so the intact frame is
    // not among the cases.
    for (size_t n = 0; n < frame->size(); ++n) {
      // A cut frame may fail or give what was decoded up to the cut. The expected value is the
      // whole text, and check_case accepts any leading part of it, including none.
      cases.push_back(
          {std::string(is_compact ? "compact" : "normal") + " frame cut to " + std::to_string(n) +
               " bytes",
           "select zstd_decompress(?1, 1, " + (is_compact ? d1 + ", 1" : "null, 0") + ")",
           {blob_cell(frame->substr(0, n))},
           Expect::ErrorOrPrefix,
           "decoding",
           text});
    }
  }
  run_table("frames", cases);
}

TEST_F(BadInputs, ArgumentsAtAndBeyondTheirLimits) {
  const Cell text = text_cell(original_);
  // The explicit length carries the string past its zero byte: the 7 bytes are a, b, c3, 28, ff,
  // 00 and c. It is not UTF-8 because c3 needs a continuation byte, which 28 is not, and ff never
  // occurs in UTF-8. The embedded zero also shows whether a length gets lost on the way.
  const Cell invalid_utf8 = text_cell(std::string("ab\xc3\x28\xff\0cd", 7));
  const Cell yes = int_cell(1);
  // Builds the single parameter of an enabling call on column v. The table name is pasted in
  // without JSON escaping, so it must be a plain name like those created in SetUp.
  auto enable_v = [](const std::string& table) {
    return std::vector<Cell>{text_cell(
        R"({"table":")" + table + R"(","column":"v","compression_level":3,"dict_chooser":"'a'"})")};
  };
  // The comparison is made inside SQLite, so the result is the integer 1 or 0 and not the text
  // itself. The is operator also yields 0, not null, if one side were null.
  const std::string round_trip = "select zstd_decompress(zstd_compress(?1, ?2), 1) is ?1";
  // The order counts in places: "the same key again" fails only because the case before it stored
  // that key. The wanted message also shows how far a call must get. With 200000 nested brackets
  // in an ignored member it is the one about the missing primary key of samples, so the JSON has
  // to be read to its end first, while the unclosed nesting has to stop in the parser.
  const std::vector<BadInput> cases = {
      {"highest level", round_trip, {text, int_cell(2147483647)}, Expect::Value, "", yes},
      {"lowest level", round_trip, {text, int_cell(-2147483648LL)}, Expect::Value, "", yes},
      {"level beyond 32 bits",
       "select zstd_compress(?1, 2147483648)",
       {text},
       Expect::Error,
       "level argument"},
      {"real level", "select zstd_compress(?1, 3.5)", {text}, Expect::Error, "level argument"},
      {"text level", "select zstd_compress(?1, '3')", {text}, Expect::Error, "level argument"},
      {"null compact flag",
       "select zstd_compress(?1, 3, null, null)",
       {text},
       Expect::Error,
       "is_compact argument"},
      {"integer data",
       "select zstd_compress(5)",
       {},
       Expect::Error,
       "zstd_compress expects blob or text as input, got Integer"},
      {"text dictionary",
       "select zstd_compress(?1, 3, 'abc')",
       {text},
       Expect::Error,
       "dict argument must be int or blob, got Text"},
      {"dictionary id without row",
       "select zstd_compress(?1, 3, 999999)",
       {text},
       Expect::Error,
       "loading dictionary from int"},
      {"dictionary id 0",
       "select zstd_compress(?1, 3, 0)",
       {text},
       Expect::Error,
       "loading dictionary from int"},
      {"dictionary id beyond 32 bits",
       "select zstd_compress(?1, 3, -2147483649)",
       {text},
       Expect::Error,
       "loading dictionary from int"},
      {"garbage dictionary blob both ways",
       "select zstd_decompress(zstd_compress(?1, 3, x'deadbeef', 1), 1, x'deadbeef', 1) is ?1",
       {text},
       Expect::Value,
       "",
       yes},
      {"non-UTF-8 text round trip",
       round_trip,
       {invalid_utf8, int_cell(3)},
       Expect::Value,
       "",
       yes},
      {"non-UTF-8 text, compact, stored dictionary",
       "select zstd_decompress(zstd_compress(?1, 19, " + dict_ids_[0] + ", 1), 1, " + dict_ids_[0] +
           ", 1) is ?1",
       {invalid_utf8},
       Expect::Value,
       "",
       yes},
      // Training.
      {"dictionary size beyond the length limit",
       "select zstd_train_dict(v, 1000000000000, 100) from samples",
       {},
       Expect::Error,
       "length limit"},
      {"largest dictionary size",
       "select zstd_train_dict(v, 9223372036854775807, 100) from samples",
       {},
       Expect::Error,
       "length limit"},
      {"dictionary size 0",
       "select zstd_train_dict(v, 0, 100) from samples",
       {},
       Expect::Error,
       "Training dictionary failed"},
      {"negative dictionary size",
       "select zstd_train_dict(v, -1, 100) from samples",
       {},
       Expect::Error,
       "unwinding panic"},
      {"real dictionary size",
       "select zstd_train_dict(v, 4096.0, 100) from samples",
       {},
       Expect::Error,
       "Invalid function parameter type"},
      {"huge sample count",
       "select length(zstd_train_dict(v, 4096, 1e300)) > 0 from samples",
       {},
       Expect::Value,
       "",
       yes},
      {"largest integer sample count",
       "select length(zstd_train_dict(v, 4096, 9223372036854775807)) > 0 from samples",
       {},
       Expect::Value,
       "",
       yes},
      {"sample count 0",
       "select zstd_train_dict(v, 4096, 0) from samples",
       {},
       Expect::Error,
       "unwinding panic"},
      {"negative sample count",
       "select zstd_train_dict(v, 4096, -5) from samples",
       {},
       Expect::Error,
       "unwinding panic"},
      {"text sample count",
       "select zstd_train_dict(v, 4096, 'many') from samples",
       {},
       Expect::Error,
       "Invalid function parameter type"},
      {"no rows",
       "select zstd_train_dict(v, 4096, 100) from samples where 0",
       {},
       Expect::Error,
       "tried to train zstd dict on zero rows"},
      {"non-UTF-8 key",
       "select zstd_train_dict_and_save(v, 4096, 100, cast(x'61ff' as text)) from samples",
       {},
       Expect::Error,
       "Conversion error from type Text"},
      {"key with quotes, semicolon and keywords",
       "select zstd_train_dict_and_save(v, 4096, 100, ?1) > 0 from samples",
       {text_cell("k'; drop table docs; --`\"")},
       Expect::Value,
       "",
       yes},
      {"the same key again",
       "select zstd_train_dict_and_save(v, 4096, 100, ?1) from samples",
       {text_cell("k'; drop table docs; --`\"")},
       Expect::Error,
       "UNIQUE constraint failed"},
      {"the placeholder key",
       "select zstd_train_dict_and_save(v, 4096, 100, '[nodict]') from samples",
       {},
       Expect::Error,
       "UNIQUE constraint failed"},
      // Maintenance arguments.
      {"time limit 2^64 s",
       "select zstd_incremental_maintenance(1e19, 1)",
       {},
       Expect::Error,
       "unwinding panic"},
      {"time limit above 1e100",
       "select zstd_incremental_maintenance(1e101, 1)",
       {},
       Expect::Error,
       "time too large"},
      {"infinite time limit",
       "select zstd_incremental_maintenance(9e999, 1)",
       {},
       Expect::Error,
       "time too large"},
      {"negative time limit",
       "select zstd_incremental_maintenance(-1, 1)",
       {},
       Expect::Error,
       "time too large"},
      {"text time limit",
       "select zstd_incremental_maintenance('10', 1)",
       {},
       Expect::Error,
       "could not get time limit argument"},
      {"blob time limit",
       "select zstd_incremental_maintenance(x'00', 1)",
       {},
       Expect::Error,
       "could not get time limit argument"},
      {"null load",
       "select zstd_incremental_maintenance(10, null)",
       {},
       Expect::Error,
       "could not get target db load argument"},
      // A load that cannot be paced is refused up front, before any chunk.
      {"zero load",
       "select zstd_incremental_maintenance(100, 0)",
       {},
       Expect::Error,
       "unwinding panic|target db load must be greater than 0"},
      {"vanishing load",
       "select zstd_incremental_maintenance(100, 1e-30)",
       {},
       Expect::Error,
       "target db load 1e-30 is too small"},
      {"negative load",
       "select zstd_incremental_maintenance(100, -1)",
       {},
       Expect::ErrorOrValue,
       "unwinding panic|target db load must be greater than 0",
       int_cell(0)},
      // Enabling.
      {"non-UTF-8 configuration",
       "select zstd_enable_transparent(cast(x'7bff7d' as text))",
       {},
       Expect::Error,
       "Conversion error from type Text"},
      {"blob configuration",
       "select zstd_enable_transparent(x'7b7d')",
       {},
       Expect::Error,
       "Invalid function parameter type"},
      {"empty configuration",
       "select zstd_enable_transparent('')",
       {},
       Expect::Error,
       "parsing json config"},
      {"level out of range",
       "select zstd_enable_transparent(?1)",
       {text_cell(
           R"({"table":"samples","column":"v","compression_level":128,"dict_chooser":"'a'"})")},
       Expect::Error,
       "parsing json config"},
      {"deeply nested ignored value",
       "select zstd_enable_transparent(?1)",
       {text_cell(
           R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') +
           R"(,"table":"samples","column":"v","compression_level":3,"dict_chooser":"'a'"})")},
       Expect::Error,
       "does not have a primary key"},
      {"unclosed deep nesting",
       "select zstd_enable_transparent(?1)",
       {text_cell(std::string(300000, '{'))},
       Expect::Error,
       "parsing json config"},
      {"chooser with a parameter",
       "select zstd_enable_transparent(?1)",
       {text_cell(R"({"table":"docs","column":"kind","compression_level":3,"dict_chooser":"?1"})")},
       Expect::Error,
       "Dict chooser expression does not seem to be valid"},
      {"chooser that is a second statement",
       "select zstd_enable_transparent(?1)",
       {text_cell(
           R"({"table":"docs","column":"kind","compression_level":3,"dict_chooser":"'a'); drop table docs; --"})")},
       Expect::Error,
       "Dict chooser expression does not seem to be valid"},
      // Tables the view could not stand in for.
      {"table with a trigger of its own", "select zstd_enable_transparent(?1)",
       enable_v("with_triggers"), Expect::Error, "with_triggers_touch"},
      {"table with a generated column", "select zstd_enable_transparent(?1)", enable_v("computed"),
       Expect::Error, "generated"},
      {"WITHOUT ROWID table", "select zstd_enable_transparent(?1)", enable_v("keyed_only"),
       Expect::Error, "WITHOUT ROWID"},
      {"STRICT table, TEXT column", "select zstd_enable_transparent(?1)", enable_v("typed"),
       Expect::Error, "STRICT"},
      {"CHECK naming the column", "select zstd_enable_transparent(?1)", enable_v("checked"),
       Expect::Error, "CHECK"},
      {"rowid, _rowid_ and oid all shadowed", "select zstd_enable_transparent(?1)",
       enable_v("shadowed"), Expect::Error, "rowid"},
      {"expression index on the column", "select zstd_enable_transparent(?1)",
       enable_v("by_expression"), Expect::Error, "by_expression_lower"},
  };
  // The maintenance cases that fail after a chunk need pending rows with a
  // dictionary; the guard table has them, and their failure rolls the
  // chunk back with the statement.
  run_table("arguments", cases);
}

// One table per awkward name, enabled, maintained, and written through its
// view; dictionary keys come from a chooser that yields awkward texts.
TEST(BadNames, IdentifiersAndKeysWithQuotesBackticksSemicolonsAndKeywords) {
  // The names are raw, without any quoting. The test quotes them separately for SQL and for JSON,
  // while the extension has to do its own quoting for the statements it builds.
  struct Names {
    std::string table, column, key;
  };
  // Each set puts characters or keywords with a meaning in SQL into all three places, so that text
  // pasted unquoted into a statement would break it or change what it does.
  const std::vector<Names> names = {
      {"we`ird", "c`ol", "k`ey"},
      {"it's", "x'y", "it''s; --"},
      {"semi;colon", "from", "a;b"},
      {"select", "order", "select * from _zstd_dicts"},
      {"drop table t; --", "\"quoted\"", "\"k\""},
      {"spaces in name", "end", "line\nbreak"},
      {"\xc3\xbc"
       "tf8 \xe2\x98\x83",
       "\xe2\x98\x83", "\xc3\xa9t\xc3\xa9"},
  };
  // A quote inside the name is doubled, so the column "quoted", whose own quotes are part of the
  // name, becomes """quoted""".
  auto dq = [](const std::string& s) {  // a double-quoted identifier for our own SQL
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
  };
  // Doubles each single quote. The key it''s; -- has two of them and becomes 'it''''s; --', which
  // SQLite reads back as the original key.
  auto sq = [](const std::string& s) {  // a single-quoted SQL string literal
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  // Declared before conn, so that the connection is closed before the directory object is
  // destroyed.
  ScratchDir dir;
  Conn conn(dir.path("names.db"));
  ASSERT_TRUE(conn.ok()) << conn.open_error();
  std::mt19937_64 rng(11);
  long tried = 0;
  for (const Names& n : names) {
    SCOPED_TRACE(n.table);
    ++tried;
    const std::string t = dq(n.table), c = dq(n.column);
    ASSERT_EQ(conn.try_exec("create table " + t + "(id integer primary key, " + c + " text)"), "");
    // The expected contents of the table in id order. It is changed by hand below, in step with
    // the writes through the view.
    std::vector<std::vector<Cell>> written;
    std::string error;
    for (int i = 1; i <= 120; ++i) {
      std::vector<Cell> row = {int_cell(i), text_cell(record_text(rng, 400 + rng() % 400))};
      conn.column("insert into " + t + " values (?1, ?2)", row, error);
      ASSERT_EQ(error, "");
      written.push_back(row);
    }
    // The table and column go in unquoted, as the configuration wants plain names. The chooser is
    // a SQL expression, so the key is first made a SQL literal and then escaped again as a JSON
    // string.
    const std::string config =
        "{\"table\": " + json_string(n.table) + ", \"column\": " + json_string(n.column) +
        ", \"compression_level\": 5, \"dict_chooser\": " + json_string(sq(n.key)) +
        ", \"min_dict_size_bytes_for_training\": 100}";
    auto done = conn.one("select zstd_enable_transparent(?1)", {text_cell(config)}, error);
    ASSERT_TRUE(done && done->bytes == "Done!") << error;
    auto rc = conn.one("select zstd_incremental_maintenance(null, 1)", {}, error);
    ASSERT_TRUE(rc && rc->bytes == "0") << error;
    // Looks the key up through a bound parameter, so it is compared with the raw text. A count of
    // 1 proves that the quoting was undone exactly once and that the group got its dictionary.
    auto key = conn.one("select count(*) from _zstd_dicts where chooser_key = ?1",
                        {text_cell(n.key)}, error);
    ASSERT_TRUE(key) << error;
    EXPECT_EQ(key->bytes, "1") << "no dictionary under the key";
    // The stored rows are in a table named after the original, and a null in the dictionary column
    // marks a row still waiting. For table select and column order that is "_select_zstd" and
    // "_order_dict". The full name is built before quoting, so a quote in the middle is doubled as
    // well.
    auto pending = conn.one("select count(*) from " + dq("_" + n.table + "_zstd") + " where " +
                                dq("_" + n.column + "_dict") + " is null",
                            {}, error);
    ASSERT_TRUE(pending) << error;
    EXPECT_EQ(pending->bytes, "0");

    // Write through the view: update, delete, insert.
    ASSERT_EQ(conn.try_exec("update " + t + " set " + c +
                            " = 'changed' where id = 2;"
                            "delete from " +
                            t +
                            " where id = 3;"
                            "insert into " +
                            t + " values (500, 'new row')"),
              "");
    // Ids start at 1, so index 1 is the row with id 2 and index 2, erased next, is the row with id
    // 3.
    written[1][1] = text_cell("changed");
    written.erase(written.begin() + 2);
    // Appended at the end because id 500 sorts after the 119 rows that remain.
    written.push_back({int_cell(500), text_cell("new row")});
    auto back = conn.rows("select id, " + c + " from " + t + " order by id", error);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(back == written) << "values differ after writes through the view";
  }
  std::printf(
      "bad-input names: %ld awkward table/column/key sets enabled and maintained, 0 values lost\n",
      tried);
}

// Configurations with extreme values and choosers that fail while
// maintenance runs: enabling either refuses them clearly or accepts them,
// maintenance either works or fails clearly, and the rows stay as written.
TEST(BadConfigurations, ExtremeValuesAndFailingChoosers) {
  // The chooser is raw SQL and extra is raw JSON, and both go into the configuration text. A
  // maintenance_error is looked for in the warnings on stderr, not in the result of the call,
  // which must succeed either way.
  struct ConfigCase {
    std::string name;
    std::string chooser;
    std::string extra;              // more JSON members
    std::string enable_error;       // empty: enabling succeeds
    std::string maintenance_error;  // empty: maintenance succeeds
  };
  const std::string a = "'a'";
  // Many choosers give 'a' for id 1 and misbehave from id 2 on, so enabling accepts them and the
  // trouble shows only in maintenance. With 80 rows that leaves the 79 named in two of the
  // warnings. The integer overflow case computes the smallest 64-bit integer, which abs cannot
  // negate. The real case subtracts an id of 2 or more from one above that minimum, which SQLite
  // turns into a real, so abs succeeds.
  const std::vector<ConfigCase> cases = {
      // The largest dictionary size holds an absurd ratio: training works.
      {"dictionary ratio 1e30", a, R"("dict_size_ratio": 1e30)", "", ""},
      {"dictionary ratio 1e30 and no largest size", a,
       R"("dict_size_ratio": 1e30, "max_dict_size_bytes": 9223372036854775807)", "",
       "getting dict"},
      // Found by fuzzing: 0e111 was read as infinity (and training then
      // failed); it is zero, so no group is worth a dictionary.
      {"dictionary ratio 0e111", a, R"("dict_size_ratio": 0e111)", "", ""},
      {"dictionary ratio beyond the float range", a, R"("dict_size_ratio": 1e39)", "", ""},
      {"largest dictionary size 0", a, R"("max_dict_size_bytes": 0)", "", ""},
      {"largest dictionary size negative", a, R"("max_dict_size_bytes": -5)", "", ""},
      {"largest dictionary size as text", a, R"("max_dict_size_bytes": "1MB")", "invalid type", ""},
      {"samples ratio beyond the float range", a, R"("train_dict_samples_ratio": -1e300)", "",
       "getting dict"},
      {"samples ratio 0", a, R"("train_dict_samples_ratio": 0)", "", "getting dict"},
      {"samples ratio 1e30", a, R"("train_dict_samples_ratio": 1e30)", "", ""},
      {"tiny dictionary", a, R"("dict_size_ratio": 0.00001, "min_dict_size_bytes_for_training": 0)",
       "", "getting dict"},
      {"negative ratio", a, R"("dict_size_ratio": -1)", "", ""},
      {"smallest minimum", a, R"("min_dict_size_bytes_for_training": -9223372036854775808)", "",
       ""},
      {"largest minimum", a, R"("min_dict_size_bytes_for_training": 9223372036854775807)", "", ""},
      {"step 0", a, R"("incremental_compression_step_bytes": 0)", "", ""},
      {"negative step", a, R"("incremental_compression_step_bytes": -5)", "", ""},
      {"largest step", a, R"("incremental_compression_step_bytes": 9223372036854775807)", "", ""},
      {"lowest level", a, R"("compression_level": -128)", "", ""},
      {"highest level", a, R"("compression_level": 127)", "", ""},
      {"level 128", a, R"("compression_level": 128)", "parsing json config", ""},
      {"null ratio", a, R"("dict_size_ratio": null)", "parsing json config", ""},
      {"no dictionary", "'[nodict]'", "", "", ""},
      {"chooser: malformed JSON after the first row", "json_extract(note, '$.k')", "", "",
       "malformed JSON"},
      {"chooser: integer overflow after the first row",
       "case when id = 1 then 'a' else abs(-9223372036854775807 - 1 + (id - id)) end", "", "",
       "integer overflow"},
      // A number names its group by its text; a blob or text that is not
      // UTF-8 names none, and those rows stay pending with a warning.
      {"chooser: real after the first row",
       "case when id = 1 then 'a' else abs(-9223372036854775807 - id) end", "", "", ""},
      {"chooser: integer after the first row", "case when id = 1 then 'a' else id end", "", "", ""},
      {"chooser: blob after the first row", "case when id = 1 then 'a' else x'00' end", "", "",
       "79 rows stay uncompressed: their chooser value is a blob or text that is not valid UTF-8"},
      {"chooser: non-UTF-8 text after the first row",
       "case when id = 1 then 'a' else cast(x'ff' as text) end", "", "",
       "79 rows stay uncompressed: their chooser value is a blob or text that is not valid UTF-8"},
      {"chooser: enabling from inside the chooser",
       "case when id = 1 then 'a' else zstd_enable_transparent('x') end", "", "",
       "parsing json config"},
      // Found here: maintenance evaluating a chooser that calls maintenance
      // recursed until the host's stack overflowed.
      {"chooser: maintenance from inside the chooser",
       "case when id = 1 then 'a' else cast(zstd_incremental_maintenance(0, 1) as text) end", "",
       "", "cannot run inside another zstd_incremental_maintenance call"},
      {"chooser: missing table", "(select 'a' from no_such_table)", "",
       "Dict chooser expression does not seem to be valid", ""},
      {"chooser: null on the first row", "nullif(note, note)", "", "", ""},
  };
  long tried = 0, enable_refused = 0, maintenance_failed = 0;
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++tried;
    // A new in-memory database for each case, so no configuration or dictionary carries over to
    // the next.
    Conn conn(":memory:");
    ASSERT_TRUE(conn.ok()) << conn.open_error();
    ASSERT_EQ(conn.try_exec("create table t(id integer primary key, note text, body text)"), "");
    // Seeded again for each case, so all the configurations are tried on the same 80 rows.
    std::mt19937_64 rng(3);
    std::vector<std::vector<Cell>> written;
    std::string error;
    for (int i = 1; i <= 80; ++i) {
      // Only the first note is valid JSON, which is what lets the json_extract chooser work on row
      // 1 and fail on the others.
      std::vector<Cell> row = {int_cell(i), text_cell(i == 1 ? R"({"k": "a"})" : "not json"),
                               text_cell(record_text(rng, 300 + rng() % 300))};
      conn.column("insert into t values (?1, ?2, ?3)", row, error);
      ASSERT_EQ(error, "");
      written.push_back(row);
    }
    std::string members = R"("table": "t", "column": "body", "dict_chooser": )";
    std::string chooser_json = "\"";
    // Escapes only the double quote. The choosers in the table must therefore contain no
    // backslashes or control characters, which JSON would need escaped too.
    for (char ch : c.chooser) chooser_json += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    chooser_json += "\"";
    members += chooser_json + R"(, "min_dict_size_bytes_for_training": 100)";
    // The default level is added only when the case does not set its own, so that the key appears
    // once.
    if (c.extra.find("compression_level") == std::string::npos)
      members += R"(, "compression_level": 3)";
    if (!c.extra.empty()) members += ", " + c.extra;
    // A later key of the same name would be a duplicate: drop the default.
    if (c.extra.find("min_dict_size_bytes_for_training") != std::string::npos) {
      // The 41 characters are the whole default member with its leading comma and space: 2 for
      // those, 34 for the quoted key, 2 for the colon and space and 3 for 100. The default was
      // added before extra, so find stops at it and leaves the case's own value alone. Changing
      // the default text means changing this count.
      members.erase(members.find(R"(, "min_dict_size_bytes_for_training": 100)"), 41);
    }
    auto done =
        conn.one("select zstd_enable_transparent(?1)", {text_cell("{" + members + "}")}, error);
    // A refusal has to carry the expected message. The rows are still compared below, so a refused
    // enabling must not have altered the table either.
    if (!c.enable_error.empty()) {
      EXPECT_FALSE(done) << "enabling accepted it";
      EXPECT_NE(error.find(c.enable_error), std::string::npos) << error;
      ++enable_refused;
    } else {
      ASSERT_TRUE(done && done->bytes == "Done!") << error;
      // The second round shows that calling maintenance again also succeeds after whatever the
      // first one skipped. The warning is required only in the first round.
      for (int round = 0; round < 2; ++round) {
        // What maintenance cannot work on is skipped with a warning; the
        // call itself succeeds.
        rowpack_test::StderrCapture capture;
        auto rc = conn.one("select zstd_incremental_maintenance(30, 1)", {}, error);
        // Capturing ends before any check is made, so the log holds what was written to stderr
        // during the maintenance call alone.
        const std::string log = capture.stop();
        EXPECT_TRUE(rc && rc->bytes == "0") << error;
        if (!c.maintenance_error.empty() && round == 0) {
          EXPECT_NE(log.find(c.maintenance_error), std::string::npos) << log;
          ++maintenance_failed;
        }
      }
    }
    // Reads t by its own name, which works whether it is still the plain table or has become a
    // view.
    auto back = conn.rows("select id, note, body from t order by id", error);
    ASSERT_EQ(error, "");
    EXPECT_TRUE(back == written) << "rows changed";
  }
  std::printf(
      "bad-input configurations: %ld inputs tried (%ld refused at enabling, %ld failing "
      "maintenance), 0 crashes, 0 values lost\n",
      tried, enable_refused, maintenance_failed);
}

// A stored configuration edited by hand into something unreadable stops
// maintenance and further enabling with a clear error until it is repaired;
// the compressed rows stay readable throughout.
TEST_F(BadInputs, HandEditedConfigurationRow) {
  // For an edit that SQLite accepts, error is looked for in the maintenance warning. For one that
  // SQLite refuses, it is looked for in the message of the edit itself.
  struct Edit {
    std::string name;
    std::string sql;  // sets config of the stored row
    std::string error;
  };
  // None of the updates has a where clause, so each of them changes all stored configurations.
  // They rely on docs having the only one at that moment.
  const std::vector<Edit> edits = {
      {"truncated JSON", "update _zstd_configs set config = '{\"table\": \"docs\"'",
       "parsing config"},
      {"missing field", "update _zstd_configs set config = '{\"table\": \"docs\"}'",
       "missing field `column`"},
      {"a typo in a value",
       "update _zstd_configs set config = json_set(config, '$.compression_level', 'high')",
       "parsing config"},
      {"blob", "update _zstd_configs set config = x'7b7d'", "Invalid column type Blob"},
      {"integer", "update _zstd_configs set config = 42", "Invalid column type Integer"},
      {"non-UTF-8 text", "update _zstd_configs set config = cast(x'7bff7d' as text)",
       "Conversion error"},
      {"null", "update _zstd_configs set config = null", "NOT NULL constraint failed"},
  };
  std::string error;
  // The intact configuration, written back after each accepted edit and again after the
  // missing-table check.
  auto original = conn_.one("select config from _zstd_configs", {}, error);
  ASSERT_TRUE(original) << error;
  Tally tally;
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.name);
    ++tally.tried;
    // Starts each round with a plain table that has no configuration, so that enabling it below is
    // a first-time call every time.
    ASSERT_EQ(conn_.try_exec("drop table if exists other; create table other(id integer primary "
                             "key, v text); insert into other values (1, 'x')"),
              "");
    std::string edit_error = conn_.try_exec(e.sql);
    // This is the path of the null edit. The stored row was left as it was, so there is nothing to
    // repair and the round ends here.
    if (!edit_error.empty()) {  // SQLite itself refused the edit
      EXPECT_NE(edit_error.find(e.error), std::string::npos) << edit_error;
      continue;
    }
    // The row is skipped with a warning that names it and says why; the
    // others, and the enabling of another table, go on.
    {
      rowpack_test::StderrCapture capture;
      auto rc = conn_.one("select zstd_incremental_maintenance(null, 1)", {}, error);
      const std::string log = capture.stop();
      EXPECT_TRUE(rc && rc->bytes == "0") << error;
      EXPECT_NE(log.find("configuration row 1 of _zstd_configs cannot be read, skipping it: "),
                std::string::npos)
          << log;
      // The warning must also give the cause that belongs to this edit, not just say that the row
      // was skipped.
      EXPECT_NE(log.find(e.error), std::string::npos) << log;
    }
    // The chooser is written with doubled quotes because the JSON sits inside a SQL literal;
    // SQLite passes on 'a'.
    auto en = conn_.one(
        "select "
        "zstd_enable_transparent('{\"table\":\"other\",\"column\":\"v\",\"compression_level\":3,"
        "\"dict_chooser\":\"''a''\"}')",
        {}, error);
    EXPECT_TRUE(en) << error;
    // Checked while the stored configuration is still broken, since reading the rows must not
    // depend on it.
    EXPECT_EQ(guard_.verify(conn_, "docs"), "");
    // Taken out again before the next round, because the edits there would otherwise change the
    // configuration of this table too.
    ASSERT_EQ(conn_.try_exec("select zstd_disable_transparent('other', 'v')"), "");
    // Puts the saved text back, so that each edit starts from an intact configuration and the
    // errors do not build up.
    conn_.column("update _zstd_configs set config = ?1 where id = 1", {*original}, error);
    ASSERT_EQ(error, "");
  }
  // A configuration whose table is gone is skipped with a warning.
  ASSERT_EQ(conn_.try_exec("update _zstd_configs set config = replace(config, '\"docs\"', "
                           "'\"nodocs\"')"),
            "");
  {
    rowpack_test::StderrCapture capture;
    // The configuration is readable here but names a table that does not exist, so it gets past
    // the parsing that stopped the earlier edits and is skipped for another reason.
    auto gone = conn_.one("select zstd_incremental_maintenance(null, 1)", {}, error);
    const std::string log = capture.stop();
    EXPECT_TRUE(gone && gone->bytes == "0") << error;
    EXPECT_NE(log.find("table nodocs is gone"), std::string::npos) << log;
    conn_.column("update _zstd_configs set config = ?1", {*original}, error);
    ASSERT_EQ(error, "");
  }
  auto rc = conn_.one("select zstd_incremental_maintenance(null, 1)", {}, error);
  EXPECT_TRUE(rc && rc->bytes == "0") << "after repair: " << error;
  EXPECT_EQ(guard_.verify(conn_, "docs"), "");
  // Disabling works from the view and the backing table when the row no
  // longer reads: every value comes back, and the table takes its name.
  {
    // A snapshot read through the view while everything still works. It is a plain table, so
    // disabling docs does not touch it.
    ASSERT_EQ(conn_.try_exec("create table docs_copy as select * from docs"), "");
    ASSERT_EQ(conn_.try_exec("update _zstd_configs set config = json_set(config, "
                             "'$.compression_level', 'high') where id = 1"),
              "");
    auto done = conn_.one("select zstd_disable_transparent('docs', 'body')", {}, error);
    EXPECT_TRUE(done && done->bytes == "Done!") << error;
    // Counts the ids whose value or storage class differs from the snapshot. The is not operator
    // treats two nulls as equal, where <> would give null and the row would drop out of the count.
    auto same = conn_.one(
        "select count(*) from docs join docs_copy using (id) where docs.body is not "
        "docs_copy.body or typeof(docs.body) <> typeof(docs_copy.body)",
        {}, error);
    EXPECT_TRUE(same && same->bytes == "0") << error;
    // The name docs belonged to a view while compression was on, so finding a table under it shows
    // that the swap was undone.
    auto kind = conn_.one("select type from sqlite_master where name = 'docs'", {}, error);
    EXPECT_TRUE(kind && kind->bytes == "table") << error;
    ASSERT_EQ(conn_.try_exec("drop table docs_copy"), "");
  }
  std::printf("bad-input hand-edited configuration: %ld edits tried, 0 crashes, 0 values lost\n",
              tally.tried);
}

// A small blob that expands past the connection's length limit fails with
// SQLite's too-big error, and the output never gets the memory for all of
// it: measured as SQLite's own peak allocation in this process and as the
// peak resident size of a child that does nothing else.
TEST(TooBig, SmallFrameExpandingPastTheLengthLimit) {
  constexpr int kLimit = 1000000;
  // 64 MiB, or 67108864 bytes, about 67 times the limit. The gap is wide enough to tell output
  // that stopped near the limit from output that was fully allocated.
  constexpr size_t kExpanded = 64u << 20;
  std::string zeros(kExpanded, '\0');
  std::string normal(ZSTD_compressBound(kExpanded), '\0');
  // The buffer starts at the worst-case size and is then cut to the length that ZSTD_compress
  // returns.
  normal.resize(ZSTD_compress(normal.data(), normal.size(), zeros.data(), zeros.size(), 3));
  // Clearing alone would keep the capacity. Giving the 64 MiB back matters because the children
  // forked below start with the memory of this process, and a large inherited size could hide
  // their own growth.
  zeros.clear();
  zeros.shrink_to_fit();
  std::string compact;
  {
    // Compresses on a connection of its own with the default length limit, since the small one set
    // below would not allow a 64 MiB zeroblob.
    Conn conn(":memory:");
    std::string error;
    auto f = conn.one("select zstd_compress(zeroblob(?1), 3, null, 1)",
                      {int_cell(static_cast<int64_t>(kExpanded))}, error);
    ASSERT_TRUE(f) << error;
    compact = f->bytes;
  }
  // Both frames must stay below 65536 bytes, so that the input is well within the limit and only
  // the output can exceed it.
  ASSERT_LT(normal.size(), 64u << 10);
  ASSERT_LT(compact.size(), 64u << 10);

  // What one decompression left behind, copied out before the statement and the connection are
  // gone.
  struct Run {
    int code = 0;
    std::string message;
    sqlite3_int64 peak = 0;  // SQLite's memory high-water mark, above the start
  };
  // Runs one call on a fresh connection and measures only the step. Binding and preparing happen
  // before the high-water mark is reset, so their memory is not counted.
  auto decompress = [&](const std::string& frame, bool is_compact) {
    Run run;
    Conn conn(":memory:");
    sqlite3_limit(conn.get(), SQLITE_LIMIT_LENGTH, kLimit);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn.get(), "select zstd_decompress(?1, 0, null, ?2)", -1, &stmt, nullptr);
    // SQLITE_TRANSIENT makes SQLite copy the frame now, so the copy is part of the starting level
    // and not of the measured peak.
    sqlite3_bind_blob64(stmt, 1, frame.data(), frame.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int(stmt, 2, is_compact);
    sqlite3_int64 current = 0, high = 0;
    // The last argument 1 resets the high-water mark to the present use, and current keeps that
    // level as the base for the subtraction. Without the reset, an earlier and higher peak in this
    // process would be reported.
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &high, 1);
    const int rc = sqlite3_step(stmt);
    sqlite3_int64 after = 0;
    sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &after, &high, 0);
    run.peak = high - current;
    // A returned row counts as success. Otherwise the code is taken from the connection before the
    // statement is finalized and the connection closes.
    run.code = rc == SQLITE_ROW ? SQLITE_OK : sqlite3_extended_errcode(conn.get());
    run.message = sqlite3_errmsg(conn.get());
    sqlite3_finalize(stmt);
    return run;
  };
  // The same in a child: its peak resident size, in kilobytes.
  auto child_peak_kb = [&](const std::string& frame, bool is_compact) -> long {
    // Empties the stdio buffers first, so that the child does not inherit pending output that
    // could be written twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      Run r = decompress(frame, is_compact);
      // Leaves at once, without exit handlers or the rest of the test run, which belong to the
      // parent. The exit status is the only thing reported back: 0 means exactly the too-big
      // error.
      _exit(r.code == SQLITE_TOOBIG ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    // Returns the usage of this one child. RUSAGE_CHILDREN would give the largest of all children
    // waited for so far, so an earlier child could mask a later one.
    wait4(pid, &status, 0, &usage);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child did not get TOOBIG";
    return usage.ru_maxrss;
  };

  // A one-byte value for the baseline child, which runs the same code as the measured children but
  // has next to no output.
  std::string tiny;
  {
    Conn conn(":memory:");
    std::string error;
    auto f = conn.one("select zstd_compress('x', 3, null, 0)", {}, error);
    ASSERT_TRUE(f) << error;
    tiny = f->bytes;
  }
  std::fflush(nullptr);
  pid_t pid = fork();
  // The baseline child must succeed where the others must fail. Its peak covers the memory
  // inherited from this process and the cost of opening a connection and decoding.
  if (pid == 0) _exit(decompress(tiny, false).code == SQLITE_OK ? 0 : 1);
  int status = 0;
  rusage baseline{};
  wait4(pid, &status, 0, &baseline);
  // Fatal, because the growth figures below are differences from this baseline and would mean
  // nothing if that child had failed.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  long tried = 0;
  for (bool is_compact : {false, true}) {
    SCOPED_TRACE(is_compact ? "compact" : "normal");
    ++tried;
    const std::string& frame = is_compact ? compact : normal;
    // Run in this process for the error code, the message and SQLite's own count. The resident
    // size is measured separately in a child, since it also sees memory that SQLite does not
    // account for.
    Run r = decompress(frame, is_compact);
    EXPECT_EQ(r.code, SQLITE_TOOBIG);
    EXPECT_EQ(r.message, "string or blob too big");
    // Allows 4000000 bytes, enough for a few buffers of the limit's size but far from the 67108864
    // of the full output.
    EXPECT_LT(r.peak, 4 * kLimit) << "SQLite allocations grew by " << r.peak << " bytes";
    const long grown_kb = child_peak_kb(frame, is_compact) - baseline.ru_maxrss;
    // 24576 kB is 24 MiB, so growth of the full 64 MiB fails the check while some noise in the
    // resident size is tolerated.
    EXPECT_LT(grown_kb, 24 * 1024) << "resident size grew by " << grown_kb << " kB";
    std::printf(
        "too-big %s: %zu-byte frame of %zu bytes, SQLite peak +%lld bytes, resident +%ld kB\n",
        is_compact ? "compact" : "normal", frame.size(), kExpanded, static_cast<long long>(r.peak),
        grown_kb);
  }
  std::printf("bad-input too-big: %ld inputs tried, 0 crashes\n", tried);
}

}  // namespace
}  // namespace rowpack_test

/*
 * Pins down how a logging spec turns into a filter and how a record turns into a line of output. A
 * table of specs drives the first half: each is parsed once, its warnings and highest level are
 * compared, and then sample records are put to the filter. The second half covers single level
 * words and the line format, using a fixed time so that whole lines can be compared exactly.
 * Parsing never fails as a whole in these cases: bad input gives warnings and a filter that still
 * works.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "log/filter.h"
#include "log/line_format.h"

namespace rowpack::log {
namespace {

using ::testing::ElementsAreArray;

// kDicts and kTraining both begin with "rowpack::dict", so one prefix can cover the two, while
// kCore and kTransp share only "rowpack::" with them. The prefix cases below rely on this.
constexpr std::string_view kCore = kCreateExtension;
constexpr std::string_view kDicts = kDictManagement;
constexpr std::string_view kTraining = kDictTraining;
constexpr std::string_view kTransp = kTransparent;

// One question to the filter and its expected answer. The message matters only for specs with a
// regular expression.
struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  bool admitted;
};

// max_level is the highest level that any directive lets through, not the level of a given target:
// with "trace,rowpack=warn,rowpack::transparent=off" it is Trace, although targets under rowpack
// stop at Warn.
struct FilterCase {
  std::string spec;
  std::vector<std::string> warnings;
  Level max_level;
  std::vector<Record> records;
};

// GoogleTest finds this function through the argument type. Without it, a failing case would be
// shown as raw bytes instead of its spec.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << "spec '" << c.spec << "'"; }

class FilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterTest, AdmitsAndWarnsAsConfigured) {
  const FilterCase& c = GetParam();
  ParsedFilter parsed = parse_filter(c.spec);
  // Count, order and full text must match, so an empty list also asserts that the spec parses
  // without a warning.
  EXPECT_THAT(parsed.warnings, ElementsAreArray(c.warnings));
  EXPECT_EQ(parsed.filter.max_level(), c.max_level);
  for (const Record& r : c.records) {
    // Both the level and the expression must agree. With "info/dict", the debug record "loading
    // decoder dictionary 3" matches the expression but fails on its level, and "[rowpack]
    // initialized" passes the level but does not contain "dict".
    EXPECT_EQ(parsed.filter.admits(r.level, r.target, r.message), r.admitted)
        << level_name(r.level) << " " << r.target << " '" << r.message << "'";
  }
}

// Quotes the entire spec, because a second slash discards all of it: "trace,rowpack=trace//" falls
// back to errors only, although its directives are well formed.
std::string too_many_slashes(std::string_view spec) {
  return "warning: invalid logging spec '" + std::string(spec) + "', ignoring it (too many '/'s)\n";
}
// Quotes only the part at fault. For "rowpack=verbose" that is the level word, for "a=b=c" the
// whole piece, since it cannot be split into one target and one level.
std::string invalid_spec(std::string_view what) {
  return "warning: invalid logging spec '" + std::string(what) + "', ignoring it\n";
}

// For each record, the directive with the longest matching target prefix decides, and a bare level
// matches every target. With "warn,rowpack::transparent=trace", a trace record of kTransp passes
// by the longer prefix, while an info record of kCore falls back to warn and is dropped. If no
// directive matches, the record is dropped even at error level. The errors-only default applies
// just when no usable directive is left.
const std::vector<FilterCase> kFilterCases{
    // Nothing usable: errors on every target, nothing else.
    FilterCase{"",
               {},
               Level::Error,
               {{Level::Error, kCore, "[rowpack] init error: x", true},
                {Level::Error, "other::crate", "x", true},
                {Level::Warn, kCore, "x", false},
                {Level::Info, kCore, "[rowpack] initialized", false}}},
    FilterCase{"INFO",
               {},
               Level::Info,
               {{Level::Info, kCore, "[rowpack] initialized", true},
                {Level::Debug, kDicts, "Invalidating dict caches", false}}},
    // Case does not matter for level names.
    FilterCase{"DeBuG",
               {},
               Level::Debug,
               {{Level::Debug, kDicts, "Invalidating dict caches", true},
                {Level::Trace, kDicts, "Using DB Handle pointer 1 as cache key", false}}},
    FilterCase{"off", {}, Level::Off, {{Level::Error, kCore, "x", false}}},
    // A target directive leaves other targets without any directive, so
    // even their errors are dropped.
    FilterCase{"rowpack::dict_management=debug",
               {},
               Level::Debug,
               {{Level::Debug, kDicts, "loading decoder dictionary 3", true},
                {Level::Trace, kDicts, "Using DB Handle pointer 1 as cache key", false},
                {Level::Error, kCore, "[rowpack] init error: x", false},
                {Level::Error, kTransp, "x", false}}},
    FilterCase{"warn,rowpack::transparent=trace",
               {},
               Level::Trace,
               {{Level::Trace, kTransp, "[run] select 1", true},
                {Level::Info, kTransp, "x", true},
                {Level::Info, kCore, "[rowpack] initialized", false},
                {Level::Warn, kCore, "x", true},
                {Level::Error, kTraining, "x", true},
                {Level::Debug, kDicts, "x", false}}},
    // The longest matching prefix decides, even when it is stricter.
    FilterCase{"trace,rowpack=warn,rowpack::transparent=off",
               {},
               Level::Trace,
               {{Level::Error, kTransp, "x", false},
                {Level::Info, kCore, "x", false},
                {Level::Warn, kCore, "x", true},
                {Level::Trace, "other::crate", "x", true}}},
    // A bare word, or "word=", is a target prefix at trace.
    FilterCase{"rowpack::dict",
               {},
               Level::Trace,
               {{Level::Trace, kDicts, "x", true},
                {Level::Trace, kTraining, "x", true},
                {Level::Error, kCore, "x", false}}},
    FilterCase{"rowpack::dict_training=",
               {},
               Level::Trace,
               {{Level::Trace, kTraining, "x", true}, {Level::Error, kDicts, "x", false}}},
    FilterCase{
        "rowpack::transparent=TRACE", {}, Level::Trace, {{Level::Trace, kTransp, "x", true}}},
    // Pieces and level words are trimmed; empty pieces are skipped.
    FilterCase{" info ,, rowpack::transparent= debug ,",
               {},
               Level::Debug,
               {{Level::Info, kCore, "x", true},
                {Level::Debug, kCore, "x", false},
                {Level::Debug, kTransp, "x", true},
                {Level::Trace, kTransp, "x", false}}},
    // Only the level word is trimmed: this target is "rowpack::transparent "
    // and matches nothing, so the default error directive is not used either.
    FilterCase{
        "rowpack::transparent =debug",
        {},
        Level::Debug,
        {{Level::Error, kTransp, "x", false}, {Level::Debug, "rowpack::transparent x", "x", true}}},
    // A later directive for the same target replaces the earlier one.
    FilterCase{"debug,error",
               {},
               Level::Error,
               {{Level::Error, kCore, "x", true}, {Level::Warn, kCore, "x", false}}},
    FilterCase{"rowpack::transparent=trace,rowpack::transparent=warn",
               {},
               Level::Warn,
               {{Level::Warn, kTransp, "x", true}, {Level::Info, kTransp, "x", false}}},
    // Regular expression: searched anywhere in the message, after the
    // level check.
    FilterCase{"info/dict",
               {},
               Level::Info,
               {{Level::Info, kDicts, "Invalidating dict caches", true},
                {Level::Error, kCore, "no dictionary", true},
                {Level::Info, kCore, "[rowpack] initialized", false},
                {Level::Debug, kDicts, "loading decoder dictionary 3", false}}},
    FilterCase{"debug/^loading (en|de)coder",
               {},
               Level::Debug,
               {{Level::Debug, kDicts, "loading decoder dictionary 3", true},
                {Level::Debug, kDicts, "Invalidating dict caches", false}}},
    // Only a regex: the default directive applies.
    FilterCase{"/init",
               {},
               Level::Error,
               {{Level::Error, kCore, "[rowpack] init error: x", true},
                {Level::Error, kCore, "other", false},
                {Level::Info, kCore, "[rowpack] initialized", false}}},
    FilterCase{"a/b/c",
               {too_many_slashes("a/b/c")},
               Level::Error,
               {{Level::Error, kCore, "x", true},
                {Level::Warn, kCore, "x", false},
                {Level::Trace, "a", "b", false}}},
    FilterCase{"trace,rowpack=trace//",
               {too_many_slashes("trace,rowpack=trace//")},
               Level::Error,
               {{Level::Error, kCore, "x", true}, {Level::Info, kCore, "x", false}}},
    FilterCase{"rowpack=verbose",
               {invalid_spec("verbose")},
               Level::Error,
               {{Level::Error, kCore, "x", true}, {Level::Warn, kCore, "x", false}}},
    FilterCase{"a=b=c",
               {invalid_spec("a=b=c")},
               Level::Error,
               {{Level::Error, "a", "x", true}, {Level::Warn, "a", "x", false}}},
    // Bad pieces are skipped one by one; the good ones stay.
    FilterCase{"info, rowpack=debug=trace ,rowpack::transparent=loud,rowpack::dict_training=debug",
               {invalid_spec("rowpack=debug=trace"), invalid_spec("loud")},
               Level::Debug,
               {{Level::Info, kTransp, "x", true},
                {Level::Debug, kTransp, "x", false},
                {Level::Debug, kTraining, "x", true}}},
    // A regex that does not compile is dropped; the directives stay.
    FilterCase{
        "info/(dict",
        {"warning: invalid regex filter - missing ): (dict\n"},
        Level::Info,
        {{Level::Info, kCore, "[rowpack] initialized", true}, {Level::Debug, kCore, "x", false}}},
};

// Makes one test per entry, numbered by its position, so an entry inserted in the middle renumbers
// the tests after it.
INSTANTIATE_TEST_SUITE_P(Specs, FilterTest, ::testing::ValuesIn(kFilterCases));

// Words must match in full, apart from case: neither "warning" nor a digit is accepted. " info"
// fails because trimming is left to parse_filter, whose own cases accept blanks around a level.
TEST(ParseLevel, KnowsTheSixNamesInAnyCase) {
  struct {
    std::string_view word;
    std::optional<Level> level;
  } cases[] = {{"off", Level::Off},       {"ERROR", Level::Error}, {"Warn", Level::Warn},
               {"iNfO", Level::Info},     {"debug", Level::Debug}, {"TRACE", Level::Trace},
               {"warning", std::nullopt}, {"", std::nullopt},      {"3", std::nullopt},
               {" info", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_level(c.word), c.level) << "'" << c.word << "'";
}

// 2024-05-01T12:00:00Z plus a fraction that must not show.
const auto kNoon = std::chrono::system_clock::time_point(std::chrono::seconds(1714564800)) +
                   std::chrono::milliseconds(999);

// Warn and Info get one more blank, so that the targets line up under each other. The last
// argument of format_line switches colour off.
TEST(LogLine, PadsLevelNamesToFive) {
  struct {
    Level level;
    std::string line;
  } cases[] = {
      {Level::Error, "[2024-05-01T12:00:00Z ERROR rowpack::create_extension] hi\n"},
      {Level::Warn, "[2024-05-01T12:00:00Z WARN  rowpack::create_extension] hi\n"},
      {Level::Info, "[2024-05-01T12:00:00Z INFO  rowpack::create_extension] hi\n"},
      {Level::Debug, "[2024-05-01T12:00:00Z DEBUG rowpack::create_extension] hi\n"},
      {Level::Trace, "[2024-05-01T12:00:00Z TRACE rowpack::create_extension] hi\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(kNoon, c.level, kCore, "hi", false), c.line);
  }
}

// Each line after the first gets four blanks on top of its own indentation, so "    0: a" ends up
// with eight and "1: b" with four. The bracketed head is not repeated.
TEST(LogLine, IndentsContinuationLines) {
  EXPECT_EQ(format_line(kNoon, Level::Error, kTransp, "Caused by:\n    0: a\n1: b", false),
            "[2024-05-01T12:00:00Z ERROR rowpack::transparent] Caused by:\n"
            "        0: a\n"
            "    1: b\n");
  // An empty message still gives a complete line, with the blank after the bracket and the line
  // break.
  EXPECT_EQ(format_line(kNoon, Level::Info, kTransp, "", false),
            "[2024-05-01T12:00:00Z INFO  rowpack::transparent] \n");
}

// The fraction is cut off, not rounded: kNoon lies 999 ms past the full second and still prints as
// 12:00:00.
TEST(LogLine, TimestampIsUtcToTheSecond) {
  using namespace std::chrono;
  EXPECT_EQ(rfc3339_utc_seconds(system_clock::time_point()), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_utc_seconds(kNoon), "2024-05-01T12:00:00Z");
  // Leap day, last second of the day.
  EXPECT_EQ(rfc3339_utc_seconds(system_clock::time_point(seconds(951868799))),
            "2000-02-29T23:59:59Z");
}

// Removes only colour and style sequences, that is ESC, "[", digits or semicolons, and "m". Any
// other control sequence would stay in the text and make the comparison with the plain line fail.
std::string without_escapes(const std::string& s) {
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}

// Stripped of its escapes, the coloured line must equal the plain one byte for byte, so padding
// and indentation cannot depend on colour. The two-line message brings the indentation into the
// check.
TEST(LogLine, ColourChangesOnlyTheLook) {
  std::string previous_colour;
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    std::string plain = format_line(kNoon, level, kDicts, "one\ntwo", false);
    std::string coloured = format_line(kNoon, level, kDicts, "one\ntwo", true);
    EXPECT_EQ(without_escapes(coloured), plain);
    // Dimmed brackets, and a colour of its own right before the level name.
    EXPECT_TRUE(coloured.starts_with("\x1b[2m[\x1b[0m2024-05-01T12:00:00Z ")) << coloured;
    // The closing bracket is dimmed and reset before the message starts, and the message itself
    // carries no escapes, not even on its second line.
    EXPECT_NE(coloured.find("\x1b[2m]\x1b[0m one\n    two\n"), std::string::npos) << coloured;
    std::smatch m;
    // The group captures the sequence between the blank after the timestamp and the first letter
    // of the level name. This has to be an assertion that stops the test, as m[1] is read next.
    // The match also points into coloured, which must stay unchanged until then.
    ASSERT_TRUE(std::regex_search(coloured, m, std::regex("Z (\x1b\\[[0-9;]+m)[A-Z]"))) << coloured;
    // Each level is compared with the one before it. The first round compares with an empty string
    // and passes, because the captured sequence is never empty.
    EXPECT_NE(m[1].str(), previous_colour);
    previous_colour = m[1].str();
  }
}

}  // namespace
}  // namespace rowpack::log

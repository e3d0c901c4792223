// A bare `rowpack compress` picks the chooser from the column's size: one
// dictionary for the whole column when it holds enough data to train one,
// none otherwise; and it says which, and when compressing gains little.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "messages.h"
#include "rules/group_decisions.h"
#include "tool_fixture.h"

namespace {

using rowpack_test::contains;
using rowpack_test::run_tool;
using rowpack_test::ToolRun;
using rowpack_test::ToolTest;

// API payloads: records of one shape whose values vary, with free text from
// a vocabulary, as an HTTP service logs them.
void make_payloads(sqlite3* db, int rows) {
  // The fixed seed makes the same binary write the same rows on each run, so the sizes and ratios
  // measured below can be reproduced. The draws inside one long concatenation have no order set by
  // the language, so another compiler may arrange them differently.
  std::mt19937 rng(11);
  // Gives 0 to n - 1; n must be above zero, since it is the divisor. The values below that need a
  // lower bound add it themselves, as 1 + pick(9) does for a quantity of 1 to 9.
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* syllables[] = {"ka",  "lo",  "mi", "ra", "te",  "vo",  "sun", "bel", "dor", "fin",
                             "gra", "hul", "ix", "jo", "ket", "lum", "nor", "pax", "qui", "ster"};
  std::vector<std::string> words;
  // The word's length is drawn once, in the loop's initialiser, so the bound stays put while
  // syllables are added: pick(3) == 2 gives three syllables. Two words may come out alike, which
  // does no harm to a vocabulary.
  for (int i = 0; i < 400; ++i) {
    std::string w;
    for (int s = 0, n = 1 + pick(3); s < n; ++s) w += syllables[pick(20)];
    words.push_back(w);
  }
  const char* types[] = {"order", "refund", "invoice", "shipment", "subscription"};
  const char* statuses[] = {"pending", "paid", "failed", "cancelled", "delivered", "on_hold"};
  const char* countries[] = {"DE", "FR", "NL", "US", "BR", "JP", "IN", "ZA", "SE", "PL"};
  // One transaction around the whole load: without it SQLite would commit after each insert, 25000
  // times.
  sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  // ?1 stands in two places, so id and n get the same number from a single bind.
  sqlite3_prepare_v2(db, "insert into docs(id, body, n) values (?1, ?2, ?1)", -1, &insert, nullptr);
  for (int i = 1; i <= rows; ++i) {
    std::string note;
    for (int w = 0, n = 6 + pick(18); w < n; ++w) note += (w ? " " : "") + words[pick(400)];
    std::string items;
    for (int k = 0, n = 1 + pick(4); k < n; ++k) {
      // std::to_string writes six decimals, and six characters are kept: 999.99 becomes
      // "999.990000" and then "999.99", while 5.25 becomes "5.2500". Both remain valid JSON
      // numbers.
      items += std::string(k ? "," : "") + "{\"sku\":\"SKU-" + std::to_string(10000 + pick(90000)) +
               "\",\"qty\":" + std::to_string(1 + pick(9)) +
               ",\"price\":" + std::to_string(pick(100000) / 100.0).substr(0, 6) + "}";
    }
    const std::string customer = words[pick(400)] + " " + words[pick(400)];
    // The date parts start at 10, so they have two digits without padding and stay in range:
    // months 10 to 12, days 10 to 27, hours 10 to 23, minutes and seconds 10 to 59.
    const std::string body =
        "{\"id\":" + std::to_string(i) + ",\"type\":\"" + types[pick(5)] + "\",\"status\":\"" +
        statuses[pick(6)] + "\",\"created_at\":\"2026-" + std::to_string(10 + pick(3)) + "-" +
        std::to_string(10 + pick(18)) + "T" + std::to_string(10 + pick(14)) + ":" +
        std::to_string(10 + pick(50)) + ":" + std::to_string(10 + pick(50)) +
        "Z\",\"customer\":{\"id\":" + std::to_string(pick(1000000)) + ",\"name\":\"" + customer +
        "\",\"email\":\"" + words[pick(400)] + "." + words[pick(400)] +
        "@example.org\",\"country\":\"" + countries[pick(10)] + "\"},\"items\":[" + items +
        "],\"note\":\"" + note + "\",\"tags\":[\"" + words[pick(400)] + "\",\"api-v" +
        std::to_string(1 + pick(3)) + "\"]}";
    sqlite3_bind_int(insert, 1, i);
    // SQLITE_TRANSIENT has SQLite copy the text: the binding outlives the reset below, but body
    // ends with this iteration.
    sqlite3_bind_text(insert, 2, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
}

TEST_F(ToolTest, BareCompressUsesOneDictionaryOnceTheColumnHoldsEnoughData) {
  sqlite3* db = open(false);
  exec(db, "create table docs(id integer primary key, body text, n integer)");
  make_payloads(db, 25000);
  // length() counts characters in a text value; these payloads are plain ASCII, so the sum is also
  // the column's size in bytes.
  const int64_t raw = std::stoll(scalar(db, "select sum(length(body)) from docs"));
  sqlite3_close(db);
  // 25000 rows must average at least 400 bytes. This guards the premise of the test, that the
  // column is large enough for a dictionary, should the generator change.
  ASSERT_GE(raw, 10000000);
  // Both copies are taken while the file is closed and still uncompressed, so the three databases
  // start from identical rows.
  const std::string explicit_path = dir_.path("explicit.db");
  std::filesystem::copy_file(path_, explicit_path);
  const std::string collected_path = dir_.path("collected.db");
  std::filesystem::copy_file(path_, collected_path);
  // The training that the configuration's defaults give this column: the
  // command announces it and the extension collects for it, both from the
  // one set of defaults (a default changed there moves both).
  const std::optional<rowpack::TrainingPlan> plan =
      rowpack::training_plan(rowpack::TransparentCompressConfig{}, raw, 25000);
  ASSERT_TRUE(plan.has_value());

  ToolRun bare = run_tool("compress " + path_ + " docs body --level 3");
  ASSERT_EQ(bare.exit_code, 0) << bare.output;
  EXPECT_TRUE(contains(bare.output,
                       "no --chooser given: one dictionary for the whole column (chooser "
                       "'docs.body'), since it holds "))
      << bare.output;
  // Before the long silence of training, and only once.
  const size_t training = bare.output.find("training dictionary for group 'docs.body' from ");
  EXPECT_NE(training, std::string::npos) << bare.output;
  EXPECT_LT(training, bare.output.find("compressed ")) << bare.output;
  // The sample count announced is what the trainer gets: never more than
  // the group's rows, however the sampling ratio works out.
  if (training != std::string::npos) {
    // Skips the six characters of " from " and lets std::stoll read up to the first character that
    // is not a digit, so the words after the count don't matter.
    const size_t from = bare.output.find(" from ", training) + 6;
    EXPECT_EQ(std::stoll(bare.output.substr(from)), plan->drawn) << bare.output;
    EXPECT_LE(plan->drawn, 25000);
  }
  {
    // The fixture's open() works on path_, so it is pointed at the collected copy for this block
    // and set back at its end.
    path_ = collected_path;
    sqlite3* db = open(true);
    // The doubled quotes are undone by SQL, which leaves the chooser 'docs.body', a string
    // constant that puts each row in the same group. Settings not named here keep their defaults,
    // the ones the plan above was worked out from.
    exec(db,
         "select zstd_enable_transparent('{\"table\": \"docs\", \"column\": \"body\", "
         "\"compression_level\": 3, \"dict_chooser\": \"''docs.body''\"}');"
         "select zstd_collect_training_samples();");
    // The samples lie in a temp table, which no other connection can see, so they must be read
    // through this handle before it is closed.
    EXPECT_EQ(scalar(db, "select count(*) from temp._zstd_training_samples"),
              std::to_string(plan->drawn));
    EXPECT_EQ(scalar(db, "select max(dict_size) from temp._zstd_training_samples"),
              std::to_string(plan->target));
    sqlite3_close(db);
    path_ = dir_.path("docs.db");
  }

  ToolRun given =
      run_tool("compress " + explicit_path + " docs body --level 3 --chooser " + "\"'all'\"");
  ASSERT_EQ(given.exit_code, 0) << given.output;

  // Sums the stored bytes of the rows compressed with a trained dictionary, read straight from the
  // backing table without the extension. It leaves path_ on the file it was given.
  const auto stored = [this](const std::string& path) {
    path_ = path;
    return std::stod(query("select sum(length(body)) from _docs_zstd where _body_dict > 0", false));
  };
  const double bare_ratio = static_cast<double>(raw) / stored(dir_.path("docs.db"));
  const double given_ratio = static_cast<double>(raw) / stored(explicit_path);
  std::printf("ratio at level 3: bare %.3f, --chooser 'all' %.3f (%.1f%%)\n", bare_ratio,
              given_ratio, 100 * bare_ratio / given_ratio);
  // The default may be at most 5% behind the explicit chooser: if 'all' reaches a ratio of 10, the
  // bare command must reach 9.5.
  EXPECT_GE(bare_ratio, 0.95 * given_ratio);
}

TEST_F(ToolTest, BareCompressOfASmallColumnGoesWithoutDictionaryAndWarnsOfLittleGain) {
  struct Case {
    std::string name;
    std::string type;
    std::string fill;  // SQL filling docs(id, body, n) with 300 rows from i(k)
    std::string warning;
  };
  // 'v1' to 'v300' are 9 values of two characters, 90 of three and 201 of four: 1092 / 300 = 3.64,
  // which the message gives as 3 B. The random column holds 300 * 1500 = 450000 bytes, still too
  // little for a dictionary.
  const Case cases[] = {
      {"short", "text", "'v' || k", "its values are small (3 B on average), too small to compress"},
      // Random bytes stand for images, archives and encrypted data.
      {"random", "blob", "randomblob(1500)", "its values look compressed already (or random)"},
  };
  for (const auto& c : cases) {
    // A database for each case, so that docs can be created afresh and no configuration is left
    // over from the case before.
    path_ = dir_.path(c.name + ".db");
    run_sql("create table docs(id integer primary key, body " + c.type +
                ", n integer);"
                "with recursive i(k) as (select 1 union all select k + 1 from i where k < 300) "
                "insert into docs select k, " +
                c.fill + ", k from i;",
            false);
    // Refused first: a sample shows the growth before anything changes.
    ToolRun refused = run_tool("compress " + path_ + " docs body --level 3");
    EXPECT_EQ(refused.exit_code, 1) << refused.output;
    EXPECT_TRUE(contains(refused.output, "docs.body would grow: ")) << refused.output;
    EXPECT_EQ(query("select count(*) from sqlite_master where name = '_zstd_configs'", false), "0");
    ToolRun r = run_tool("compress " + path_ + " docs body --level 3 --force");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(contains(r.output,
                         "no --chooser given: compressing without a dictionary (chooser "
                         "'[nodict]'), since the column holds only "))
        << r.output;
    // The expected size comes from the same defaults and the same formatting function as the
    // command's own text, so a changed default doesn't break this check.
    EXPECT_TRUE(contains(r.output, "and a dictionary needs " +
                                       rowpack::cli::human_bytes(rowpack::bytes_for_a_dictionary(
                                           rowpack::TransparentCompressConfig{}))))
        << r.output;
    EXPECT_TRUE(contains(r.output, "warning: docs.body gains little")) << r.output;
    EXPECT_TRUE(contains(r.output, c.warning)) << r.output;
  }
}

}  // namespace

/*
 * Drives store_config and load_configs against databases held by BoundDb and checks what lands in
 * _zstd_configs and what comes back. A store creates the table where it is missing, then inserts
 * the text, and a failure names the step it came from. A load sorts rows into configs that parsed
 * and unreadable ones kept with their id and error, so one bad row does not hide the rest.
 */
#include "schema/config_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bound_db.h"
#include "sqlite/statement.h"
#include "support/result_assertions.h"

namespace rowpack {
namespace {

using rowpack_test::BoundDb;
using testing::ElementsAre;
using testing::HasSubstr;

TEST(ConfigTable, CreationStatementText) {
  // SQLite keeps a create statement's text from the table name on in its schema, so line breaks
  // and indentation count too: 1 + 55 + 54 + 37 + 14 = 161 bytes.
  EXPECT_EQ(kCreateConfigTable.size(), 161u);
  EXPECT_EQ(kCreateConfigTable,
            "\n"
            "            create table if not exists _zstd_configs (\n"
            "                id integer primary key autoincrement,\n"
            "                config json not null\n"
            "            );");
}

TEST(ConfigTable, NothingStoredReadsAsEmptyList) {
  BoundDb db;
  auto got = load_configs(db.get());
  ASSERT_OK(got);
  EXPECT_TRUE(got->configs.empty() && got->unreadable.empty());

  // A view of that name is not the table either.
  db.exec("create view _zstd_configs as select '[\"t\",\"c\",1,\"a\"]' as config");
  // The view's single row would parse as a config, so an empty result shows that its rows were not
  // taken.
  got = load_configs(db.get());
  ASSERT_OK(got);
  EXPECT_TRUE(got->configs.empty() && got->unreadable.empty());
}

TEST(ConfigTable, StoresTextsUnchangedAndReadsThemInInsertionOrder) {
  BoundDb db;
  // The leading space, the final newline and the unknown key would be lost if the JSON were parsed
  // and written out again.
  const std::string first =
      " {\"table\":\"docs\",\"column\":\"body\",\"compression_level\":19,"
      "\"dict_chooser\":\"'a'\",\"extra\":[1]}\n";
  const std::string second = R"(["docs","title",-3,"[nodict]",10])";
  ASSERT_OK(store_config(db.get(), first));
  ASSERT_OK(store_config(db.get(), second));

  {
    // A column declared json has numeric affinity, which turns number-like text into a number,
    // hence the typeof. The braces end the statement's lifetime before load_configs uses the same
    // connection.
    auto stmt = Statement::prepare(db.get(),
                                   "select typeof(config), config from _zstd_configs order by id");
    ASSERT_OK(stmt);
    std::vector<std::string> stored;
    while (true) {
      auto row = stmt->step();
      ASSERT_OK(row);
      if (!*row) break;
      EXPECT_EQ(*stmt->column_text(0), "text");
      stored.emplace_back(*stmt->column_text(1));
    }
    EXPECT_THAT(stored, ElementsAre(first, second));
  }

  auto got = load_configs(db.get());
  ASSERT_OK(got);
  const auto& configs = got->configs;
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(configs[0].column, "body");
  EXPECT_EQ(configs[0].compression_level, 19);
  EXPECT_EQ(configs[1].column, "title");
  EXPECT_EQ(configs[1].compression_level, -3);
  EXPECT_EQ(configs[1].dict_chooser, "[nodict]");
  EXPECT_EQ(configs[1].min_dict_size_bytes_for_training, 10);
}

TEST(ConfigTable, StoreFailuresCarryTheirStep) {
  BoundDb db;
  // "if not exists" passes over an existing table or view, but not an index of that name, so the
  // creation step itself fails.
  db.exec("create table a (x); create index _zstd_configs on a (x)");
  auto status = store_config(db.get(), "[]");
  ASSERT_FALSE(status.ok());
  ASSERT_GE(status.error().chain().size(), 2u);
  EXPECT_EQ(status.error().chain()[0], "Could not create _zstd_configs");
  EXPECT_THAT(status.error().chain()[1],
              HasSubstr("there is already an index named _zstd_configs"));

  BoundDb other;
  // With the table already there, creation succeeds and the failure moves to the insert: the
  // config below has 15 characters and the check allows at most 4.
  other.exec(
      "create table _zstd_configs (id integer primary key, config json not null"
      " check (length(config) < 5))");
  status = store_config(other.get(), R"(["t","c",1,"a"])");
  ASSERT_FALSE(status.ok());
  ASSERT_GE(status.error().chain().size(), 2u);
  EXPECT_EQ(status.error().chain()[0], "Could not insert config");
  EXPECT_THAT(status.error().chain()[1], HasSubstr("CHECK constraint failed"));
}

// A row that does not read is set apart with its error, and with the table
// and column its JSON names, where it names them; the other rows read.
TEST(ConfigTable, RowsThatDoNotReadAreSetApart) {
  BoundDb db;
  ASSERT_OK(store_config(db.get(), R"(["t","c",1,"a"])"));
  // Inserted directly, these rows get ids 2 to 5 after the stored row's 1. The unquoted 5 stays an
  // integer, and the doubled quotes are SQL escapes for single ones.
  db.exec(
      "insert into _zstd_configs (config) values ('{'), (5),"
      " ('{\"table\": \"docs\", \"column\": \"body\", \"compression_level\": \"high\","
      " \"dict_chooser\": \"''a''\"}'), ('[\"t2\", \"c2\", \"x\"]');");
  auto got = load_configs(db.get());
  ASSERT_OK(got);
  ASSERT_EQ(got->configs.size(), 1u);
  EXPECT_EQ(got->configs[0].table, "t");
  struct Expected {
    int64_t id;
    std::string error;
    std::optional<std::string> table, column;
  };
  const std::vector<Expected> expected = {
      {2,
       "parsing config\n\nCaused by:\n    unexpected end of input while parsing an object at "
       "line 1 column 1",
       std::nullopt, std::nullopt},
      {3, "Invalid column type Integer at index: 1, name: config", std::nullopt, std::nullopt},
      {4, "parsing config", "docs", "body"},
      {5, "parsing config", "t2", "c2"},
  };
  ASSERT_EQ(got->unreadable.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const UnreadableConfig& bad = got->unreadable[i];
    EXPECT_EQ(bad.id, expected[i].id);
    // Only the start is compared, so rows 4 and 5 may go on with a cause that is not pinned here.
    EXPECT_THAT(bad.error.chain_text(), testing::StartsWith(expected[i].error)) << bad.id;
    EXPECT_EQ(bad.table, expected[i].table) << bad.id;
    EXPECT_EQ(bad.column, expected[i].column) << bad.id;
  }
}

}  // namespace
}  // namespace rowpack

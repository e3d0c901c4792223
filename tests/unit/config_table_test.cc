#include "transparent/config_table.h"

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
  EXPECT_TRUE(got->empty());

  // A view of that name is not the table either.
  db.exec("create view _zstd_configs as select '[\"t\",\"c\",1,\"a\"]' as config");
  got = load_configs(db.get());
  ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
}

TEST(ConfigTable, StoresTextsUnchangedAndReadsThemInInsertionOrder) {
  BoundDb db;
  const std::string first =
      " {\"table\":\"docs\",\"column\":\"body\",\"compression_level\":19,"
      "\"dict_chooser\":\"'a'\",\"extra\":[1]}\n";
  const std::string second = R"(["docs","title",-3,"[nodict]",10])";
  ASSERT_OK(store_config(db.get(), first));
  ASSERT_OK(store_config(db.get(), second));

  {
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
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].column, "body");
  EXPECT_EQ((*got)[0].compression_level, 19);
  EXPECT_EQ((*got)[1].column, "title");
  EXPECT_EQ((*got)[1].compression_level, -3);
  EXPECT_EQ((*got)[1].dict_chooser, "[nodict]");
  EXPECT_EQ((*got)[1].min_dict_size_bytes_for_training, 10);
}

TEST(ConfigTable, StoreFailuresCarryTheirStep) {
  BoundDb db;
  db.exec("create table a (x); create index _zstd_configs on a (x)");
  auto status = store_config(db.get(), "[]");
  ASSERT_FALSE(status.ok());
  ASSERT_GE(status.error().chain().size(), 2u);
  EXPECT_EQ(status.error().chain()[0], "Could not create _zstd_configs");
  EXPECT_THAT(status.error().chain()[1],
              HasSubstr("there is already an index named _zstd_configs"));

  BoundDb other;
  other.exec(
      "create table _zstd_configs (id integer primary key, config json not null"
      " check (length(config) < 5))");
  status = store_config(other.get(), R"(["t","c",1,"a"])");
  ASSERT_FALSE(status.ok());
  ASSERT_GE(status.error().chain().size(), 2u);
  EXPECT_EQ(status.error().chain()[0], "Could not insert config");
  EXPECT_THAT(status.error().chain()[1], HasSubstr("CHECK constraint failed"));
}

TEST(ConfigTable, OneBadRowFailsTheWholeRead) {
  BoundDb db;
  ASSERT_OK(store_config(db.get(), R"(["t","c",1,"a"])"));
  db.exec("insert into _zstd_configs (config) values ('{')");
  auto got = load_configs(db.get());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().chain_text(),
            "parsing config\n\nCaused by:\n"
            "    unexpected end of input while parsing an object at line 1 column 1");
}

TEST(ConfigTable, StoredValueMustBeText) {
  BoundDb db;
  ASSERT_OK(store_config(db.get(), R"(["t","c",1,"a"])"));
  db.exec("insert into _zstd_configs (config) values (5)");
  auto got = load_configs(db.get());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().chain_text(), "Invalid column type Integer at index: 0, name: config");
}

}  // namespace
}  // namespace rowpack

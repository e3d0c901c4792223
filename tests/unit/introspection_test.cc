#include "schema/introspection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "bound_db.h"
#include "support/result_assertions.h"
#include "support/text.h"

namespace rowpack {
namespace {

using rowpack_test::BoundDb;
using rowpack_test::count_of;
using rowpack_test::StderrCapture;
using testing::HasSubstr;

using ColumnTuple = std::tuple<std::string, std::string, bool, bool, bool>;

// Plain tuples let a whole list be compared at once. The booleans stand for primary key, to be
// compressed and dictionary id, in that order.
std::vector<ColumnTuple> tuples(const std::vector<ColumnInfo>& columns) {
  std::vector<ColumnTuple> out;
  for (const auto& c : columns) {
    out.emplace_back(c.name, c.coltype, c.is_primary_key, c.to_compress, c.is_dict_id);
  }
  return out;
}

ColumnInfo column(std::string name, bool to_compress) {
  ColumnInfo c;
  c.name = std::move(name);
  c.to_compress = to_compress;
  return c;
}

// SQLite ignores case in table names, but table_exists must not. Views, indexes and triggers share
// the schema table with real tables, so a lookup by name alone would find them too.
TEST(TableExists, OnlyTablesUnderTheExactName) {
  BoundDb db;
  db.exec(
      "create table Events (x); create table `it's` (y); create view v as select 1;"
      "create index events_x on Events (x);"
      "create trigger trg after insert on Events begin select 1; end;");
  EXPECT_TRUE(table_exists(db.get(), "Events"));
  EXPECT_TRUE(table_exists(db.get(), "it's"));
  EXPECT_FALSE(table_exists(db.get(), "events"));
  EXPECT_FALSE(table_exists(db.get(), "EVENTS"));
  EXPECT_FALSE(table_exists(db.get(), "v"));
  EXPECT_FALSE(table_exists(db.get(), "events_x"));
  EXPECT_FALSE(table_exists(db.get(), "trg"));
  EXPECT_FALSE(table_exists(db.get(), "missing"));
}

TEST(GetColumnInfos, ReadsTableInfoInDeclarationOrder) {
  BoundDb db;
  // SQLite reports the standard type names (INTEGER, TEXT, ...) in upper case
  // whatever their spelling, and other declared types as written.
  db.exec(
      "create table `my table` (a bigInt, b VarChar(20), c, _b_dict integer, d Blob Data,"
      " primary key (d, a))");
  // b comes in as a single name, c through a list and _b_dict through the dictionary id list. zz
  // names no column and must have no effect.
  auto got = get_column_infos(db.get(), "my table", "b", {"c", "zz"}, {"_b_dict"});
  ASSERT_OK(got);
  // The key is declared as (d, a), yet a stays first: the key only sets a flag and never changes
  // the order.
  EXPECT_EQ(tuples(*got), (std::vector<ColumnTuple>{
                              {"a", "bigInt", true, false, false},
                              {"b", "VarChar(20)", false, true, false},
                              {"c", "", false, true, false},
                              {"_b_dict", "INTEGER", false, false, true},
                              {"d", "Blob Data", true, false, false},
                          }));
}

// The three names passed in differ from real columns in case alone, so they set no flag. The
// primary key flag of id comes from the table itself.
TEST(GetColumnInfos, NamesCompareExactly) {
  BoundDb db;
  db.exec("create table t (Body text, id integer primary key)");
  auto got = get_column_infos(db.get(), "t", "body", {"ID"}, {"BODY"});
  ASSERT_OK(got);
  EXPECT_EQ(tuples(*got), (std::vector<ColumnTuple>{
                              {"Body", "TEXT", false, false, false},
                              {"id", "INTEGER", true, false, false},
                          }));
}

TEST(GetColumnInfos, MissingTableGivesEmptyList) {
  BoundDb db;
  auto got = get_column_infos(db.get(), "nope", "x", {}, {});
  ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
}

// What counts is the table a foreign key points to: y has one as well, but to other, and is left
// out.
TEST(GetDictIdColumns, ForeignKeysToTheDictTableOnly) {
  BoundDb db;
  db.exec(
      "create table _zstd_dicts (id integer primary key);"
      "create table other (id integer primary key);"
      "create table `it's` (x, _x_dict integer references _zstd_dicts (id),"
      " y integer references other (id), _z_dict integer references _zstd_dicts (id));"
      "create table plain (x)");
  auto got = get_dict_id_columns(db.get(), "it's");
  ASSERT_OK(got);
  EXPECT_THAT(*got, testing::UnorderedElementsAre("_x_dict", "_z_dict"));

  auto none = get_dict_id_columns(db.get(), "plain");
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());
}

// Each test gets a new fixture and so its own database. The unique constraint makes SQLite create
// an index on a by itself, while id is the rowid and has none.
class CheckIndexUsage : public testing::Test {
 protected:
  void SetUp() override {
    db.exec(
        "create table t (id integer primary key, a text unique, b text, c text,"
        " _b_dict integer);"
        "create index t_b on t (b);"
        "create index t_dict on t (_b_dict);"
        "create table u (c text);"
        "create index u_c on u (c);");
  }
  BoundDb db;
};

TEST_F(CheckIndexUsage, NamesIndexedCompressedColumnsInColumnOrder) {
  std::vector<ColumnInfo> columns = {column("id", false), column("a", true), column("b", true),
                                     column("c", true), column("_b_dict", false)};
  auto status = check_index_usage(db.get(), "t", columns);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().chain_text(),
            "Can't compress column(s): a (sqlite_autoindex_t_1), b (t_b) - used as part of index "
            "(this could probably be supported, but currently isn't)");
}

TEST_F(CheckIndexUsage, IgnoresIndexesOfOtherColumnsAndTables) {
  // b and _b_dict are indexed but not compressed; c is indexed only in u.
  std::vector<ColumnInfo> columns = {column("id", false), column("a", false), column("b", false),
                                     column("c", true), column("_b_dict", false)};
  auto status = check_index_usage(db.get(), "t", columns);
  EXPECT_OK(status);
}

// SQLite reports no column name for an indexed expression and does not list the columns of a where
// clause, so such uses show only in the text of the index.
TEST_F(CheckIndexUsage, IndexExpressionsAndConditionsCountOnlyWhenTheyNameTheColumn) {
  struct Case {
    std::string index;
    bool refused;
  };
  // Only c is compressed. CREATE contains that letter too, so a bare substring search would refuse
  // all four; the name must stand as a word. Quoted and in upper case it still counts.
  const std::vector<Case> cases = {
      {"CREATE INDEX t_x on t (lower(a))", false},
      {"CREATE INDEX t_x on t (a) where a is not null", false},
      {"CREATE INDEX t_x on t (lower(c))", true},
      {"CREATE INDEX t_x on t (a) where \"C\" like 'x%'", true},
  };
  for (const auto& c : cases) {
    db.exec(c.index);
    auto status = check_index_usage(db.get(), "t", {column("a", false), column("c", true)});
    EXPECT_EQ(!status.ok(), c.refused) << c.index;
    if (!status.ok()) {
      EXPECT_NE(status.error().chain_text().find("c (t_x: " + c.index + ")"), std::string::npos)
          << status.error().chain_text();
    }
    // The next case creates an index of the same name.
    db.exec("drop index t_x");
  }
}

TEST(CheckPragmas, WarnsAboutEachSettingOnAFreshConnection) {
  rowpack_test::start_trace_logging();
  BoundDb db;
  StderrCapture capture;
  auto status = check_pragmas(db.get());
  std::string log = capture.stop();
  ASSERT_OK(status);
  const std::string prefix = " WARN  rowpack::transparent] ";
  EXPECT_EQ(
      count_of(log, prefix + "Warning: It is recommended to set `pragma journal_mode=WAL;`\n"), 1u)
      << log;
  EXPECT_EQ(
      count_of(log, prefix + "Warning: It is recommended to set `pragma auto_vacuum=full;`\n"), 1u)
      << log;
  EXPECT_EQ(
      count_of(log, prefix + "Warning: It is recommended to set `pragma busy_timeout=2000;` or "
                             "higher\n"),
      1u)
      << log;
}

// A timeout of 100 is below the recommended 2000 and still passes. One warning remains because an
// in-memory database cannot switch to WAL.
TEST(CheckPragmas, AnyBusyTimeoutAndFullAutoVacuumPassSilently) {
  rowpack_test::start_trace_logging();
  BoundDb db;
  db.exec("pragma auto_vacuum=full; pragma busy_timeout=100;");
  StderrCapture capture;
  auto status = check_pragmas(db.get());
  std::string log = capture.stop();
  ASSERT_OK(status);
  EXPECT_EQ(count_of(log, "Warning: "), 1u) << log;
  EXPECT_THAT(log, HasSubstr("`pragma journal_mode=WAL;`")) << log;
}

TEST(RunStatement, LogsThenRunsOneStatement) {
  rowpack_test::start_trace_logging();
  BoundDb db;
  StderrCapture capture;
  auto status = run_statement(db.get(), "create table r (x)");
  std::string log = capture.stop();
  ASSERT_OK(status);
  EXPECT_TRUE(table_exists(db.get(), "r"));
  EXPECT_EQ(count_of(log, " DEBUG rowpack::transparent] [run] create table r (x)\n"), 1u) << log;

  // The text is refused before its first statement runs, so r2 must not exist afterwards.
  auto two = run_statement(db.get(), "create table r2 (x); create table r3 (x)");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().chain_text(), "Multiple statements provided");
  EXPECT_FALSE(table_exists(db.get(), "r2"));

  auto failed = run_statement(db.get(), "insert into missing values (1)");
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("no such table: missing"));
}

// The missing table t gives an empty result and no error. The query is logged as a quoted string
// with its inner quotes escaped, and shows the placeholder in place of the table name.
TEST(GetDictIdColumns, LogsTheQueryQuoted) {
  rowpack_test::start_trace_logging();
  BoundDb db;
  StderrCapture capture;
  auto got = get_dict_id_columns(db.get(), "t");
  std::string log = capture.stop();
  ASSERT_OK(got);
  EXPECT_THAT(log, HasSubstr(" DEBUG rowpack::transparent] dict_id_columns query "
                             R"("select \"from\" from pragma_foreign_key_list(?) where )"
                             R"(\"table\" = '_zstd_dicts'")"
                             "\n"));
}

}  // namespace
}  // namespace rowpack

/*
 * Pins the SQL text generated for a view that stands in front of a backing table with compressed
 * columns, and for the instead-of triggers that carry writes on that view to the backing table. No
 * statement is run: a test builds column descriptions with the helpers below, hands the resulting
 * shape to a generator and compares strings. Comparisons of a whole statement also fix its
 * indentation and line breaks, while searches for a fragment isolate one rule. View and triggers
 * share one convention, that a null dictionary id marks a value stored uncompressed.
 */
#include "rules/view_trigger_sql.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "rules/names.h"
#include "support/result_assertions.h"

namespace rowpack {
namespace {

// The flags are positional, in the order key, compressed, dictionary id. Collation, not-null and
// default value are not parameters, so tests that need them assign the fields afterwards.
ColumnInfo col(std::string name, std::string type, bool pk = false, bool compress = false,
               bool dict_id = false) {
  return ColumnInfo{std::move(name), std::move(type), pk, compress, dict_id};
}

// A table t(id integer primary key, c text, b blob) with c compressed, as
// read from the backing table: its dictionary-id column comes last.
std::vector<ColumnInfo> table_t() {
  return {col("id", "integer", true), col("c", "text", false, true), col("b", "blob"),
          col("_c_dict", "integer", false, false, true)};
}

// A one-column INTEGER key is the rowid here, as SQLite makes it unless it
// is declared DESC (which the tests below set apart).
TableShape shape_of(std::vector<ColumnInfo> columns, std::string table = "t") {
  // The backing name and the key count must be taken before the return statement moves the table
  // name and columns away. For "t" the backing name is "_t_zstd".
  std::string backing = backing_table_name(table);
  const auto keys = std::count_if(columns.begin(), columns.end(),
                                  [](const ColumnInfo& c) { return c.is_primary_key; });
  const bool rowid =
      keys == 1 && std::any_of(columns.begin(), columns.end(), [](const ColumnInfo& c) {
        // The comparison is exact, so a key typed "int" gives a shape whose key is not the rowid.
        // Tests below use "int" to get such a key.
        return c.is_primary_key && c.coltype == "integer";
      });
  return TableShape{
      std::move(table), std::move(backing), std::move(columns), "rowid", "TAG", rowid};
}

// `is` also matches NULL with NULL, where `=` would yield NULL and match no row. Columns outside
// the key stay out of the condition, and composite keys are joined with `and`.
TEST(RowMatchCondition, MatchesEveryKeyColumnWithIs) {
  EXPECT_EQ(row_match_condition({col("id", "integer", true), col("x", "text")}),
            "old.`id` is `id`");
  EXPECT_EQ(row_match_condition({col("a", "", true), col("b`x", "", true)}),
            "old.`a` is `a` and old.`b``x` is `b``x`");
}

TEST(ViewSql, SelectsVisibleColumnsAndDecompressesCompressedOnes) {
  // For a text column the select splits on the dictionary id: exactly one of the two `union all`
  // branches yields a row, either the decompressed value cast to text or the stored value as it
  // is. The dictionary column itself is not exposed by the view.
  auto sql = view_sql(shape_of(table_t()));
  ASSERT_OK(sql);
  EXPECT_EQ(*sql,
            "\n"
            "        create view `t` as\n"
            "            select `id`, (select cast(zstd_decompress_col(`c`, 1, `_c_dict`, true, "
            "'TAG', 't.c', `rowid`) as text) where `_c_dict` is not null union all select `c` "
            "where `_c_dict` is null) as `c`, `b`\n"
            "            from `_t_zstd`\n"
            "        ");
  EXPECT_EQ(drop_view_sql("a`b"), "drop view `a``b`");
}

TEST(ViewSql, RepeatsTheDeclaredCollation) {
  std::vector<ColumnInfo> cols = {col("id", "integer", true), col("e", "text", false, true),
                                  col("raw", "", false, true)};
  // The view's column is an expression and has no collation of its own, so without the clause
  // comparisons on it would fall back to BINARY. That is also why a declared BINARY adds no
  // clause.
  cols[1].collation = "NOCASE";
  cols[2].collation = "BINARY";
  auto sql = view_sql(shape_of(cols));
  ASSERT_OK(sql);
  EXPECT_NE(sql->find("where `_e_dict` is null) collate `NOCASE` as `e`"), std::string::npos)
      << *sql;
  EXPECT_NE(sql->find("`rowid`) as `raw`"), std::string::npos) << *sql;
}

TEST(ViewSql, TextFlagFollowsTheDeclaredTypesAffinity) {
  struct Case {
    const char* type;
    const char* flag;  // nullptr: refused
    const char* affinity;
  };
  // Affinity follows SQLite's rules for declared types: VARCHAR(100) contains CHAR and counts as
  // text, and an empty type counts as blob. Numeric affinities are refused with an error.
  const Case cases[] = {
      {"text", "1", ""},
      {"VARCHAR(100)", "1", ""},
      {"", "0", ""},
      {"BLOB", "0", ""},
      {"INTEGER", nullptr, "Integer"},
      {"REAL", nullptr, "Real"},
      {"NUMERIC", nullptr, "Numeric"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto sql = view_sql(shape_of({col("k", "int", true), col("v", c.type, false, true)}));
    if (c.flag != nullptr) {
      ASSERT_OK(sql);
      EXPECT_NE(sql->find(std::string("zstd_decompress_col(`v`, ") + c.flag + ", `_v_dict`"),
                std::string::npos)
          << *sql;
      continue;
    }
    ASSERT_FALSE(sql.ok());
    // The chain runs from the outer context to the root cause, so both the order and the wording
    // are fixed here.
    EXPECT_EQ(sql.error().chain(),
              (std::vector<std::string>{
                  "could not construct select in view",
                  std::string("the to-compress column has type ") + c.type +
                      " which has affinity " + c.affinity +
                      ", but affinity must be text or blob. See "
                      "https://www.sqlite.org/datatype3.html#determination_of_column_affinity"}));
  }
}

TEST(TriggerSql, InsertWritesEveryVisibleColumnAndNullDictIds) {
  std::vector<ColumnInfo> cols = table_t();
  // An instead-of trigger sees NULL for a column the insert left out, so the declared default has
  // to be applied by the trigger. With this default, a NULL in new.`b` is stored as x'00'.
  cols[2].not_null = true;
  cols[2].default_value = "x'00'";
  // The dictionary id is written right after its column although it comes last in the table; the
  // explicit column list makes that order harmless. New values go in uncompressed, hence the null
  // id.
  EXPECT_EQ(insert_trigger_sql(shape_of(cols)),
            "\n"
            "        create trigger `t_insert_trigger`\n"
            "            instead of insert on `t`\n"
            "            for each row\n"
            "            begin\n"
            "                select 'rowpack: write begins' where 0;\n"
            "                insert into `_t_zstd`(`id`, `c`, `_c_dict`, `b`) select new.`id`, "
            "new.`c` as `c`, null as `_c_dict`, coalesce(new.`b`, (x'00'));\n"
            "                select zstd_report_write('t', 1);\n"
            "            end;\n"
            "        ");
}

TEST(TriggerSql, DeleteMatchesTheOldRowsKey) {
  EXPECT_EQ(delete_trigger_sql(shape_of(table_t())),
            "\n"
            "        create trigger `t_delete_trigger`\n"
            "            instead of delete on `t`\n"
            "            for each row\n"
            "            begin\n"
            "                select 'rowpack: write begins' where 0;\n"
            "                delete from `_t_zstd` where old.`id` is `id`;\n"
            "                select zstd_report_write('t', 0);\n"
            "            end;\n"
            "        ");
}

TEST(TriggerSql, NullableKeyRefusesWritesItCannotAim) {
  const std::vector<ColumnInfo> cols = {col("a", "text", true), col("b", "int", true),
                                        col("c", "text", false, true)};
  // SQLite lets a key that is neither INTEGER PRIMARY KEY nor NOT NULL hold NULL, and treats NULLs
  // as distinct for uniqueness. Two rows ('x', NULL) can therefore coexist and `is` matches both:
  // the count is 2 and the write aborts. With a single such row the count is 1 and the write
  // proceeds.
  const std::string guard =
      "select raise(abort, 'rowpack: several rows of t share this primary key (it holds NULL), "
      "so the view cannot tell them apart; write to _t_zstd by rowid instead') where (old.`a` is "
      "null or old.`b` is null) and (select count(*) from `_t_zstd` where old.`a` is `a` and "
      "old.`b` is `b`) > 1;\n";
  // The surrounding text pins the position too: the guard has to come before the delete, or the
  // rows would be gone before they are counted.
  EXPECT_NE(delete_trigger_sql(shape_of(cols))
                .find("where 0;\n                " + guard + "                delete from"),
            std::string::npos);
  // In an update the guard also precedes the report for a key that changes to one already present.
  // A change in either key column is enough to trigger that lookup.
  EXPECT_NE(update_trigger_sql(shape_of(cols))
                .find("where 0;\n                    " + guard +
                      "                    select zstd_report_write('t', 2) where (new.`a` is "
                      "not old.`a` or new.`b` is not old.`b`) and exists (select 1 from "
                      "`_t_zstd` where `a` is new.`a` and `b` is new.`b`);\n"
                      "                    update `_t_zstd`"),
            std::string::npos);
  // An INTEGER PRIMARY KEY is the rowid and NOT NULL keys cannot be NULL.
  std::vector<ColumnInfo> not_null = cols;
  not_null[0].not_null = true;
  not_null[1].not_null = true;
  for (const auto& key : {table_t(), not_null}) {
    EXPECT_EQ(delete_trigger_sql(shape_of(key)).find("raise"), std::string::npos);
  }
  // INTEGER PRIMARY KEY DESC is no rowid: its key holds NULL like any other.
  TableShape desc = shape_of(table_t());
  // Set by hand because shape_of derives true from a single "integer" key and has no notion of
  // DESC.
  desc.key_is_rowid = false;
  EXPECT_NE(delete_trigger_sql(desc).find("where (old.`id` is null) and"), std::string::npos);
}

TEST(TriggerSql, OneUpdateTriggerWritesEveryColumnAndKeepsUnchangedCompressedValues) {
  // Value and dictionary id use the same test, so they are kept or replaced together; a mismatch
  // would make the view misread the value. Equality alone is not enough: 1 = 1.0 holds although
  // the types differ, and under NOCASE a change from 'a' to 'A' would be lost. If both values are
  // NULL the test is not true, and NULL is written with a null id.
  EXPECT_EQ(update_trigger_sql(shape_of(table_t())),
            "\n"
            "            create trigger `t_update_trigger`\n"
            "                instead of update on `t`\n"
            "                for each row\n"
            "                begin\n"
            "                    select 'rowpack: write begins' where 0;\n"
            "                    select zstd_report_write('t', 2) where (new.`id` is not "
            "old.`id`) and exists (select 1 from `_t_zstd` where `id` is new.`id`);\n"
            "                    update `_t_zstd` set `id` = new.`id`, `c` = case when "
            "typeof(new.`c`) = typeof(old.`c`) and new.`c` = old.`c` collate binary then `c` else "
            "new.`c` end, `_c_dict` = case when typeof(new.`c`) = typeof(old.`c`) and new.`c` = "
            "old.`c` collate binary then `_c_dict` else null end, `b` = new.`b` where old.`id` is "
            "`id`;\n"
            "                    select zstd_report_write('t', 0);\n"
            "                end;\n"
            "            ");
}

TEST(TriggerSql, BackticksInNamesAreDoubledInsideEveryQuote) {
  const std::vector<ColumnInfo> cols = {col("k`1", "int", true), col("v w", "blob", false, true),
                                        col("_v w_dict", "integer", false, false, true)};
  TableShape shape = shape_of(cols, "a`b");
  // The rowid alias is quoted as an identifier like the other names, so its backtick must be
  // doubled as well.
  shape.rowid_alias = "o`id";
  // Doubling depends on the kind of quote: the name is `a``b` as an identifier but stays a`b
  // inside the single-quoted literal. The backing name is built from the raw name and quoted
  // afterwards, giving `_a``b_zstd`.
  EXPECT_EQ(*view_sql(shape),
            "\n"
            "        create view `a``b` as\n"
            "            select `k``1`, zstd_decompress_col(`v w`, 0, `_v w_dict`, true, 'TAG', "
            "'a`b.v w', `o``id`) as `v w`\n"
            "            from `_a``b_zstd`\n"
            "        ");
  EXPECT_NE(insert_trigger_sql(shape).find(
                "create trigger `a``b_insert_trigger`\n            instead of insert on `a``b`\n"),
            std::string::npos);
  EXPECT_NE(insert_trigger_sql(shape).find(
                "insert into `_a``b_zstd`(`k``1`, `v w`, `_v w_dict`) select new.`k``1`, "
                "new.`v w` as `v w`, null as `_v w_dict`;"),
            std::string::npos);
  EXPECT_NE(update_trigger_sql(shape).find("create trigger `a``b_update_trigger`\n"
                                           "                instead of update on `a``b`\n"),
            std::string::npos);
  // A quote in a name cannot end the literals of the view.
  EXPECT_NE(view_sql(shape_of(cols, "it's"))->find("'it''s.v w'"), std::string::npos);
  // The triggers pass the table name as a literal too, so it's becomes 'it''s' there.
  EXPECT_NE(delete_trigger_sql(shape_of(cols, "it's")).find("zstd_report_write('it''s', 0);"),
            std::string::npos);
}

}  // namespace
}  // namespace rowpack

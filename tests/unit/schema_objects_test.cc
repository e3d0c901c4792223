/*
 * Pins the exact SQL generated to put a view over a backing table that holds compressed columns.
 * Column descriptions go in, and out come the view, which decompresses on read, and the instead-of
 * triggers, which turn writes on the view into writes on the backing table. The row match
 * condition is built first from the key columns and then handed to the delete and update triggers
 * as ready-made text. Expected strings include line breaks and indentation, so a change of layout
 * alone fails these tests.
 */
#include "transparent/schema_objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rowpack {
namespace {

// The three flags are positional and default to false, so a plain column needs only a name and a
// type.
ColumnInfo col(std::string name, std::string type, bool pk = false, bool compress = false,
               bool dict_id = false) {
  return ColumnInfo{std::move(name), std::move(type), pk, compress, dict_id};
}

// A table t(id integer primary key, c text, b blob) with c compressed, as
// read from the backing table: its dictionary-id column comes last.
std::vector<ColumnInfo> table_t() {
  // The dictionary-id column is in the input but must not show up as a column of the view; the
  // tests below rely on that.
  return {col("id", "integer", true), col("c", "text", false, true), col("b", "blob"),
          col("_c_dict", "integer", false, false, true)};
}

// The results are raw names, to be quoted once when placed in SQL. The update trigger's name
// carries the column as well, because there is one trigger per updated column and their names must
// differ.
TEST(SchemaObjectNames, DerivedNamesKeepTheirInputsUnquoted) {
  EXPECT_EQ(backing_table_name("t"), "_t_zstd");
  EXPECT_EQ(dict_id_column_name("a"), "_a_dict");
  EXPECT_EQ(dict_id_index_name("_a_dict"), "_a_dict_idx");
  EXPECT_EQ(insert_trigger_name("my t"), "my t_insert_trigger");
  EXPECT_EQ(delete_trigger_name("a`b"), "a`b_delete_trigger");
  EXPECT_EQ(update_trigger_name("a`b", "c d"), "a`b_update_c d_trigger");
}

// The old. side is the row as seen through the view, and the bare name resolves to the backing
// table's column. With a composite key every part must match, or a write would reach other rows
// that share only one part.
TEST(RowMatchCondition, QuotesEveryKeyColumnAndJoinsWithAnd) {
  EXPECT_EQ(row_match_condition({col("id", "integer", true)}), "old.`id` = `id`");
  EXPECT_EQ(row_match_condition({col("a", "", true), col("b`x", "", true)}),
            "old.`a` = `a` and old.`b``x` = `b``x`");
}

// Plain columns pass through, while c is wrapped in a call that gets its dictionary id from the
// same row and is aliased back to c, so readers see the original column names.
TEST(ViewSql, SelectsVisibleColumnsAndDecompressesCompressedOnes) {
  auto sql = view_sql(table_t(), "t", "_t_zstd");
  ASSERT_TRUE(sql.ok()) << sql.error().chain_text();
  EXPECT_EQ(*sql,
            "\n"
            "        create view `t` as\n"
            "            select `id`, zstd_decompress_col(`c`, 1, `_c_dict`, true) as `c`, `b`\n"
            "            from `_t_zstd`\n"
            "        ");
  EXPECT_EQ(drop_view_sql("a`b"), "drop view `a``b`");
}

// The second argument of the decompress call is 1 for text affinity and 0 for blob, which includes
// an empty type. Any other affinity makes view_sql fail instead of producing a view.
TEST(ViewSql, TextFlagFollowsTheDeclaredTypesAffinity) {
  struct Case {
    const char* type;
    const char* flag;  // nullptr: refused
    const char* affinity;
  };
  const Case cases[] = {
      {"text", "1", ""},          {"VARCHAR(100)", "1", ""}, {"", "0", ""},
      {"BLOB", "0", ""},          {"INTEGER", nullptr, "Integer"},
      {"REAL", nullptr, "Real"},  {"NUMERIC", nullptr, "Numeric"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    // The key is declared int and still causes no refusal: only the compressed column's affinity
    // is checked.
    auto sql = view_sql({col("k", "int", true), col("v", c.type, false, true)}, "t", "_t_zstd");
    if (c.flag != nullptr) {
      ASSERT_TRUE(sql.ok());
      EXPECT_NE(sql->find(std::string("zstd_decompress_col(`v`, ") + c.flag + ", `_v_dict`"),
                std::string::npos)
          << *sql;
      continue;
    }
    ASSERT_FALSE(sql.ok());
    // The chain runs from the outer context to the cause, and the cause names the declared type
    // and its affinity.
    EXPECT_EQ(sql.error().chain(),
              (std::vector<std::string>{
                  "could not construct select in view",
                  std::string("the to-compress column has type ") + c.type +
                      " which has affinity " + c.affinity +
                      ", but affinity must be text or blob. See "
                      "https://www.sqlite.org/datatype3.html#determination_of_column_affinity"}));
  }
}

// New rows are stored as given, with a null dictionary id. That id is written right after its own
// column, although it comes last in the table, so the column list and the select list must keep
// the same order.
TEST(TriggerSql, InsertWritesEveryVisibleColumnAndNullDictIds) {
  EXPECT_EQ(insert_trigger_sql(table_t(), "t", "_t_zstd"),
            "\n"
            "        create trigger `t_insert_trigger`\n"
            "            instead of insert on `t`\n"
            "            for each row\n"
            "            begin\n"
            "                insert into `_t_zstd`(`id`, `c`, `_c_dict`, `b`) select new.`id`, "
            "new.`c` as `c`, null as `_c_dict`, new.`b`;\n"
            "            end;\n"
            "        ");
}

// The condition is inserted verbatim, so the caller must have quoted its names already.
TEST(TriggerSql, DeleteMatchesTheOldRowsKey) {
  EXPECT_EQ(delete_trigger_sql("t", "_t_zstd", "old.`a` = `a` and old.`b` = `b`"),
            "\n"
            "        create trigger `t_delete_trigger`\n"
            "            instead of delete on `t`\n"
            "            for each row\n"
            "            begin\n"
            "                delete from `_t_zstd` where old.`a` = `a` and old.`b` = `b`;\n"
            "            end;\n"
            "        ");
}

// The new value and the null id are set in one statement. Keeping the old id would pair an
// uncompressed value with a dictionary that was not used for it.
TEST(TriggerSql, UpdateOfCompressedColumnResetsItsDictId) {
  const std::string cond = "old.`id` = `id`";
  EXPECT_EQ(update_trigger_sql(col("c", "text", false, true), "t", "_t_zstd", cond),
            "\n"
            "            create trigger `t_update_c_trigger`\n"
            "                instead of update of `c` on `t`\n"
            "                for each row\n"
            "                begin\n"
            "                    update `_t_zstd` set `c` = new.`c`, `_c_dict` = null "
            "where old.`id` = `id`;\n"
            "                end;\n"
            "            ");
  // A column that is not compressed has no dictionary id to reset, so only the column itself is
  // assigned.
  EXPECT_EQ(update_trigger_sql(col("id", "integer", true), "t", "_t_zstd", cond),
            "\n"
            "            create trigger `t_update_id_trigger`\n"
            "                instead of update of `id` on `t`\n"
            "                for each row\n"
            "                begin\n"
            "                    update `_t_zstd` set `id` = new.`id` where old.`id` = `id`;\n"
            "                end;\n"
            "            ");
}

// Names are composed raw and quoted once as a whole: table a`b gives the backing name _a`b_zstd,
// and its single backtick is doubled when that name is quoted. Quoting a part before composing
// would double it twice.
TEST(TriggerSql, BackticksInNamesAreDoubledInsideEveryQuote) {
  const std::vector<ColumnInfo> cols = {col("k`1", "int", true), col("v w", "text", false, true),
                                        col("_v w_dict", "integer", false, false, true)};
  EXPECT_EQ(*view_sql(cols, "a`b", "_a`b_zstd"),
            "\n"
            "        create view `a``b` as\n"
            "            select `k``1`, zstd_decompress_col(`v w`, 1, `_v w_dict`, true) as `v w`\n"
            "            from `_a``b_zstd`\n"
            "        ");
  // Only the fragments that contain names are compared here; the tests above cover the full
  // layout.
  EXPECT_NE(insert_trigger_sql(cols, "a`b", "_a`b_zstd")
                .find("create trigger `a``b_insert_trigger`\n            instead of insert on "
                      "`a``b`\n"),
            std::string::npos);
  EXPECT_NE(insert_trigger_sql(cols, "a`b", "_a`b_zstd")
                .find("insert into `_a``b_zstd`(`k``1`, `v w`, `_v w_dict`) select new.`k``1`, "
                      "new.`v w` as `v w`, null as `_v w_dict`;"),
            std::string::npos);
  EXPECT_NE(update_trigger_sql(cols[1], "a`b", "_a`b_zstd", row_match_condition({cols[0]}))
                .find("create trigger `a``b_update_v w_trigger`\n                instead of "
                      "update of `v w` on `a``b`\n"),
            std::string::npos);
}

}  // namespace
}  // namespace rowpack

/*
 * Checks that names derived from a table or column name join the raw parts, so spaces and
 * backticks pass through with no quotes added.
 */
#include "rules/names.h"

#include <gtest/gtest.h>

namespace rowpack {
namespace {

TEST(SchemaObjectNames, DerivedNamesKeepTheirInputsUnquoted) {
  EXPECT_EQ(backing_table_name("t"), "_t_zstd");
  EXPECT_EQ(dict_id_column_name("a"), "_a_dict");
  EXPECT_EQ(dict_id_index_name("_a_dict"), "_a_dict_idx");
  EXPECT_EQ(insert_trigger_name("my t"), "my t_insert_trigger");
  EXPECT_EQ(delete_trigger_name("a`b"), "a`b_delete_trigger");
  EXPECT_EQ(update_trigger_name("a`b"), "a`b_update_trigger");
}

}  // namespace
}  // namespace rowpack

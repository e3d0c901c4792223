#include "maintenance/pending_rows.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bound_db.h"
#include "extension/register_functions.h"
#include "maintenance/incremental_maintenance.h"
#include "support/result_assertions.h"

namespace rowpack {
namespace {

using rowpack_test::BoundDb;
using rowpack_test::Row;

const PendingRowsQuery kQuery{"b", "v", "d", "rowid", "typeof(v) = 'text'", "k"};

struct Group {
  std::optional<std::string> key;
  int64_t count;
  int64_t total_bytes;
  std::vector<int64_t> rowids;
  bool operator==(const Group&) const = default;
};

void PrintTo(const Group& g, std::ostream* os) {
  *os << (g.key ? *g.key : "NULL") << ": " << g.count << " rows, " << g.total_bytes
      << " bytes, listed:";
  for (const int64_t rowid : g.rowids) *os << " " << rowid;
}

std::vector<Group> groups_of(BoundDb& db, size_t max_listed, UnusableKeys* unusable = nullptr) {
  auto listed = list_pending_rows(db.get(), kQuery, max_listed);
  EXPECT_OK(listed);
  std::vector<Group> out;
  if (!listed.ok()) return out;
  if (unusable != nullptr) *unusable = listed->unusable;
  for (const PendingGroup& g : listed->groups) {
    EXPECT_EQ(g.all_listed(), g.rowids.size() == static_cast<size_t>(g.count));
    out.push_back(Group{g.dict_choice, g.count, g.total_bytes, g.rowids});
  }
  return out;
}

// Keys are told apart and ordered by their bytes, NULL first; only pending
// values of the column's class count; the cap stops the lists, not the counts.
TEST(PendingRows, GroupsByTheBytesOfTheChooserValue) {
  BoundDb db;
  db.exec(
      "create table b (k text collate nocase, v, d integer);"
      "insert into b (rowid, k, v, d) values (1, 'a', 'xx', null), (2, 'B', 'yyy', null),"
      " (3, null, 'z', null), (4, 'A', 'xxxx', null), (5, 'a', 'x', null),"
      " (6, 'a', 'done', 1), (7, 'a', x'00', null), (8, 'a', 5, null), (9, 'B', 'yy', null);");
  struct Case {
    size_t max_listed;
    std::vector<Group> groups;
  };
  const std::vector<Case> cases = {
      {100, {{std::nullopt, 1, 1, {}}, {"A", 1, 4, {4}}, {"B", 2, 5, {2, 9}}, {"a", 2, 3, {1, 5}}}},
      // Rows are listed in rowid order until the cap; the NULL group's never.
      {3, {{std::nullopt, 1, 1, {}}, {"A", 1, 4, {4}}, {"B", 2, 5, {2}}, {"a", 2, 3, {1}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(groups_of(db, c.max_listed), c.groups) << c.max_listed;
  }
}

// Numbers are keyed by their text, as SQLite's cast gives it; a blob or
// text that is not UTF-8 names no group, and the other rows go on.
TEST(PendingRows, ChooserValuesOfEveryTypeGroupOrAreCounted) {
  BoundDb db;
  db.exec(
      "create table b (k, v text, d integer); insert into b (rowid, k, v, d) values"
      " (1, 'a', 'x', null), (2, 7, 'yy', null), (3, '7', 'z', null), (4, 2.5, 'w', null),"
      " (5, x'07', 'q', null), (6, cast(x'ff' as text), 'r', null), (7, null, 's', null);");
  UnusableKeys unusable;
  EXPECT_EQ(
      groups_of(db, 100, &unusable),
      (std::vector<Group>{
          {std::nullopt, 1, 1, {}}, {"2.5", 1, 1, {4}}, {"7", 2, 3, {2, 3}}, {"a", 1, 1, {1}}}));
  EXPECT_EQ(unusable.count, 2);
  EXPECT_EQ(unusable.first_rowid, 5);
}

// Training reads a group by its listed rowids, or, when the cap left rows
// out, by scanning; either way the trainer sees the same rows in the same
// order, so dictionaries and frames come out the same.
TEST(PendingRows, ListedAndScannedGroupsTrainTheSameDictionaries) {
  std::vector<std::vector<Row>> outcomes;
  for (const size_t max_listed : {size_t{1} << 22, size_t{700}, size_t{0}}) {
    BoundDb db;
    ASSERT_OK(register_functions(db.get()));
    db.exec(
        "create table docs (id integer primary key, body text);"
        "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000)"
        " insert into docs select i, printf('{\"id\": %d, \"kind\": \"%s\", \"seen\": "
        "\"%08x\", \"note\": \"%s\"}', i, case i % 3 when 0 then 'alpha' else 'beta' end,"
        " (i * 2654435761) % 4294967296, substr('the quick brown fox jumps over the lazy dog, "
        "then naps under the old oak tree until the evening bell rings twice', 1 + i % 50))"
        " from n;");
    db.rows(
        "select zstd_enable_transparent('{\"table\": \"docs\", \"column\": \"body\", "
        "\"compression_level\": 3, \"dict_chooser\": \"''k'' || (id % 3 = 0)\", "
        "\"min_dict_size_bytes_for_training\": 500}')");
    MaintenanceRequest request;
    request.time_limit_secs = 1e6;
    request.max_listed_rows = max_listed;
    ASSERT_OK(run_incremental_maintenance(db.get(), request));
    EXPECT_EQ(db.integer("select count(*) from _docs_zstd where _body_dict > 0"), 2000);
    outcomes.push_back(db.rows("select chooser_key, dict from _zstd_dicts order by id"));
  }
  ASSERT_EQ(outcomes[0].size(), 3u);  // the placeholder and two groups
  EXPECT_EQ(outcomes[1], outcomes[0]);
  EXPECT_EQ(outcomes[2], outcomes[0]);
}

}  // namespace
}  // namespace rowpack

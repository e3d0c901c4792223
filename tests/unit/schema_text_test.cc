/*
 * Checks helpers that read facts out of SQL text and one that rewrites it. What they share is
 * telling tokens apart: a word counts as a keyword or a name only outside strings and comments,
 * and a quoted name is never a keyword. Names are compared and returned without their quotes or
 * schema prefix. Where there is nothing to find or change, the result is false, empty or nullopt,
 * depending on the helper.
 */
#include "rules/schema_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rowpack {
namespace {

// Matching ignores case and takes whole names, so bodyx and xbody do not count. Double quotes,
// backticks and brackets are removed first, and a doubled backtick stands for one: the quoted
// bo``dy is the name bo`dy, not body.
TEST(MentionsIdentifier, OnlyIdentifierTokensCount) {
  struct Case {
    std::string sql;
    bool mentioned;
  };
  const std::vector<Case> cases = {
      {"create index i on t(lower(body))", true},
      {"create index i on t(\"Body\")", true},
      {"create index i on t(`bo``dy`)", false},
      {"create index i on t([body])", true},
      {"create index i on t(other) where body is not null", true},
      {"create index i on t(other) where x = 'body'", false},
      {"create index i on t(other) -- body\n", false},
      {"create index i on t(other /* body */)", false},
      {"create index i on t(bodyx, xbody)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mentions_identifier(c.sql, "body"), c.mentioned) << c.sql;
}

// Each result is the text between the outer parentheses of a check, in order of appearance. Nested
// parentheses are balanced, as in (a) + (b) > 0, and the one inside the string ')' closes nothing.
// The quoted column named check does not start a constraint.
TEST(CheckConstraints, ColumnAndTableConstraints) {
  const std::string sql =
      "CREATE TABLE t(id integer primary key, body text check (length(body) > 0), "
      "note text CHECK(note != ')'), constraint c CHECK ((a) + (b) > 0), \"check\" int)";
  EXPECT_EQ(check_constraints(sql),
            (std::vector<std::string>{"length(body) > 0", "note != ')'", "(a) + (b) > 0"}));
  EXPECT_TRUE(check_constraints("create table t(a, b)").empty());
}

// The event comes before the body, so the first bare keyword wins: the first case is insert
// although its body deletes. Trigger names spelled like events are skipped because they are
// quoted. The result is lower case, and empty when no event is found.
TEST(TriggerEvent, FirstEventKeywordNotAName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN DELETE FROM x; END", "insert"},
      {"create trigger \"delete\" before update of a on t begin insert into x values (1); end",
       "update"},
      {"CREATE TRIGGER IF NOT EXISTS main.[insert] INSTEAD OF DELETE ON v BEGIN SELECT 1; END",
       "delete"},
      {"create trigger x", ""},
  };
  for (const auto& [sql, event] : cases) EXPECT_EQ(trigger_event(sql), event) << sql;
}

// The from inside the parenthesized subquery must be skipped, otherwise the first case would
// return y. A view without a from has no source table.
TEST(ViewSourceTable, TheNameAfterTheLastTopLevelFrom) {
  EXPECT_EQ(
      view_source_table("\n        create view `docs` as\n            select `id`, (select "
                        "x from y where z) as `body`\n            from `_docs_zstd`\n        "),
      "_docs_zstd");
  EXPECT_EQ(view_source_table("CREATE VIEW v AS SELECT a FROM main.\"renamed\""), "renamed");
  EXPECT_EQ(view_source_table("create view v as select 1"), std::nullopt);
}

// A leading with clause is skipped to reach the statement itself, so neither its selects nor the
// string 'update' is taken for the verb. A single-quoted word is not accepted as a table name, and
// incomplete statements and plain selects have no target.
TEST(DmlTarget, TheTableAStatementWritesTo) {
  // A trailing "!" marks an UPDATE OR REPLACE, a trailing "~" OR FAIL.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"insert into docs (id) values (1)", "docs"},
      {"INSERT OR IGNORE INTO \"My Docs\" values (1)", "My Docs"},
      {"replace into main.`docs` values (1)", "docs"},
      {"  -- a comment\n/* and another */ insert into [docs] default values", "docs"},
      {"with recursive c(i) as (select 1 union all select i + 1 from c where i < 3) "
       "insert into docs (id) select i from c",
       "docs"},
      {"with d as (select 'update' as x) update docs set body = (select x from d)", "docs"},
      {"update or replace docs set id = id + 1", "docs!"},
      {"UPDATE OR REPLACE main.docs set id = id + 1", "docs!"},
      {"update or ignore docs set id = id + 1", "docs"},
      {"insert or replace into docs values (1)", "docs"},
      {"insert or fail into docs values (1)", "docs~"},
      {"update or fail docs set id = 2", "docs~"},
      {"insert into fail values (1)", "fail"},
      {"update temp.docs set id = 1", "docs"},
      {"delete from docs where id = 1", "docs"},
      {"select * from docs", std::nullopt},
      {"insert into", std::nullopt},
      {"delete docs", std::nullopt},
      {"update 'docs' set a = 1", std::nullopt},
  };
  for (const auto& [sql, target] : cases) {
    const std::optional<DmlTarget> found = dml_target(sql);
    std::optional<std::string> read;
    if (found) {
      // Packs the name and both flags into one string so that a single comparison covers them.
      // Only an update sets the replace mark, so insert or replace yields plain docs, while or
      // fail is marked for inserts and updates alike.
      read = found->table + (found->update_or_replace ? "!" : "") + (found->or_fail ? "~" : "");
    }
    EXPECT_EQ(read, target) << sql;
  }
}

// The third argument goes in as given, so it must already be quoted, while the second is a bare
// name matched without regard to case. A nullopt result means that no statement was changed.
TEST(RetargetTriggerInserts, OnlyInsertsIntoTheTableItself) {
  // Added only where an insert has no column list, after the alias if there is one. The last check
  // passes an empty list, and then only the name changes.
  constexpr std::string_view kColumns = "(`id`, `body`)";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"create trigger t after insert on x begin insert into docs (body) values (new.body); end",
       "create trigger t after insert on x begin insert into `_docs_zstd` (body) values "
       "(new.body); end"},
      // No column list of its own: the backing table has more columns.
      {"CREATE TRIGGER t AFTER INSERT ON x WHEN new.id > (select 1) BEGIN INSERT OR IGNORE INTO "
       "\"Docs\" VALUES (1, 'a'); REPLACE INTO docs SELECT 2, 'b'; END",
       "CREATE TRIGGER t AFTER INSERT ON x WHEN new.id > (select 1) BEGIN INSERT OR IGNORE INTO "
       "`_docs_zstd` (`id`, `body`) VALUES (1, 'a'); REPLACE INTO `_docs_zstd` (`id`, `body`) "
       "SELECT 2, 'b'; END"},
      {"create trigger t after insert on x begin with c(v) as (select 'docs') insert into docs as "
       "d select 3, v from c; end",
       "create trigger t after insert on x begin with c(v) as (select 'docs') insert into "
       "`_docs_zstd` as d (`id`, `body`) select 3, v from c; end"},
      // Reads, other tables, strings, comments and upserts stay as they are.
      {"create trigger t after insert on x begin select * from docs; insert into other select * "
       "from docs; update docs set body = 'insert into docs'; end",
       std::nullopt},
      {"create trigger t after insert on x begin -- insert into docs\n delete from docs; end",
       std::nullopt},
      {"create trigger t after insert on x begin insert into docs (id) values (1) on conflict "
       "(id) do update set body = 'x'; end",
       std::nullopt},
      {"create trigger t after insert on x begin insert into docs (id) values (1) on conflict do "
       "update set body = 'x'; insert into docs (id) values (2); end",
       "create trigger t after insert on x begin insert into docs (id) values (1) on conflict do "
       "update set body = 'x'; insert into `_docs_zstd` (id) values (2); end"},
  };
  // The choice is made per insert, not per trigger: in the last case the upsert stays on docs
  // while the plain insert after it moves to the backing table.
  for (const auto& [sql, retargeted] : cases) {
    EXPECT_EQ(retarget_trigger_inserts(sql, "docs", "`_docs_zstd`", kColumns), retargeted) << sql;
  }
  // Back on the table: the name only.
  EXPECT_EQ(retarget_trigger_inserts(
                "create trigger t after insert on x begin insert into `_docs_zstd` values (1); end",
                "_docs_zstd", "`docs`", ""),
            "create trigger t after insert on x begin insert into `docs` values (1); end");
}

}  // namespace
}  // namespace rowpack

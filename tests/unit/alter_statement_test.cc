/*
 * Checks how schema-changing SQL is parsed and how table and column names are rewritten inside it.
 * The first two tests cover statements that parse_alter_statement accepts and refuses, the third
 * passes its result on to with_table_name, and the last calls the rename functions on plain SQL
 * text. Rewritten SQL is compared as a whole, so spacing and quoting count as well.
 */
#include "rules/alter_statement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rowpack {
namespace {

TEST(ParseAlterStatement, ReadsEachForm) {
  // A field stays empty when the statement has no such part; DROP INDEX, for one, names no table.
  struct Case {
    std::string sql;
    AlterKind kind;
    std::string table;
    std::string column;
    std::string new_name;
    std::string index;
  };
  // Names are expected without their quotes, brackets or main prefix, and keywords in either case.
  // One case has a column that is itself called column, and a plain CREATE TABLE counts as a
  // rebuild.
  const std::vector<Case> cases = {
      {"ALTER TABLE docs ADD COLUMN extra INTEGER DEFAULT 1;", AlterKind::AddColumn, "docs",
       "extra", "", ""},
      {"alter table \"docs\" add \"my col\" text", AlterKind::AddColumn, "docs", "my col", "", ""},
      {"alter table main.docs rename column a to b", AlterKind::RenameColumn, "docs", "a", "b", ""},
      {"alter table docs rename a to b", AlterKind::RenameColumn, "docs", "a", "b", ""},
      {"alter table docs rename column column to b", AlterKind::RenameColumn, "docs", "column", "b",
       ""},
      {"alter table docs rename to `new docs`", AlterKind::RenameTable, "docs", "", "new docs", ""},
      {"alter table docs drop column c", AlterKind::DropColumn, "docs", "c", "", ""},
      {"alter table [docs] drop c", AlterKind::DropColumn, "docs", "c", "", ""},
      {"create unique index if not exists i on docs(a, b) where a > 0", AlterKind::CreateIndex,
       "docs", "", "", "i"},
      {"drop index if exists main.i", AlterKind::DropIndex, "", "", "", "i"},
      {"drop table if exists docs", AlterKind::DropTable, "docs", "", "", ""},
      {"create table docs (id integer primary key, body text) -- new types\n", AlterKind::Rebuild,
       "docs", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto parsed = parse_alter_statement(c.sql);
    // Fatal, because the checks below read the parsed value, which exists only on success.
    ASSERT_TRUE(parsed.ok()) << parsed.error().chain_text();
    EXPECT_EQ(parsed->kind, c.kind);
    EXPECT_EQ(parsed->table, c.table);
    EXPECT_EQ(parsed->column, c.column);
    EXPECT_EQ(parsed->new_name, c.new_name);
    EXPECT_EQ(parsed->index, c.index);
  }
}

TEST(ParseAlterStatement, RefusesWithTheAcceptedForms) {
  // Near misses matter most here: a second statement after a valid one, a temporary table, a
  // schema other than main, a rename without its new name, and an index without columns.
  for (const char* sql :
       {"", "select 1", "alter table docs add column x; drop table docs", "vacuum",
        "create temp table docs(a)", "create table docs as select 1", "create view v as select 1",
        "create table if not exists docs(a)", "alter table aux.docs add x",
        "alter table docs rename column a", "create index i on docs"}) {
    SCOPED_TRACE(sql);
    auto parsed = parse_alter_statement(sql);
    ASSERT_FALSE(parsed.ok());
    // The refusal must list the accepted forms, wherever in the error chain they appear.
    EXPECT_NE(parsed.error().chain_text().find(std::string(kAcceptedAlterForms)),
              std::string::npos);
  }
}

TEST(WithTableName, RenamesTheTableAndItsSelfReferences) {
  auto parsed = parse_alter_statement(
      "create table main.Docs(id integer primary key, parent integer references docs(id), "
      "other integer references notes(id), body text default 'docs');");
  ASSERT_TRUE(parsed.ok());
  // The second argument replaces the table's own name and the third its references to itself. Docs
  // and docs match despite their case, while the reference to notes and the string 'docs' stay.
  // The main prefix and the final semicolon are dropped.
  EXPECT_EQ(with_table_name(*parsed, "`_docs_zstd_new`", "`_docs_zstd`"),
            "create table `_docs_zstd_new`(id integer primary key, parent integer references "
            "`_docs_zstd`(id), other integer references notes(id), body text default 'docs')");
  auto index = parse_alter_statement("create index docs_x on \"docs\" (x)");
  ASSERT_TRUE(index.ok());
  // The index name docs_x stays although it begins with the table's name.
  EXPECT_EQ(with_table_name(*index, "`_docs_zstd`", "`_docs_zstd`"),
            "create index docs_x on `_docs_zstd` (x)");
}

TEST(RenameInTexts, OnlyReferencesToTheColumnOrTable) {
  // The title in log(title) belongs to another table and 'title' is a string, so both stay. The
  // UPDATE OF list and the names after old, new and docs change, including the quoted "Title".
  EXPECT_EQ(rename_trigger_column("create trigger t_au instead of update of title, a on docs "
                                  "begin insert into log(title) values (old.title || "
                                  "new.\"Title\" || docs.title || 'title'); end",
                                  "docs", "title", "heading"),
            "create trigger t_au instead of update of `heading`, a on docs begin insert into "
            "log(title) values (old.`heading` || new.`heading` || docs.`heading` || 'title'); "
            "end");
  // Only the bare name changes; the qualified t.kind, the function kind() and the string stay.
  EXPECT_EQ(rename_expression_column("kind || '.' || t.kind || kind('kind')", "kind", "sort"),
            "`sort` || '.' || t.kind || kind('kind')");
  // The trigger shares the table's name and must keep it, as must docs_log and the column
  // new.docs. The ON clause and main.docs refer to the table.
  EXPECT_EQ(rename_trigger_table("create trigger docs instead of insert on docs begin insert "
                                 "into docs_log values (new.docs); select * from main.docs; end",
                                 "docs", "papers"),
            "create trigger docs instead of insert on `papers` begin insert into docs_log values "
            "(new.docs); select * from main.`papers`; end");
}

}  // namespace
}  // namespace rowpack

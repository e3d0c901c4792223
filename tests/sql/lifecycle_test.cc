// Leaving compression and changing the table's schema: after
// zstd_disable_transparent the table is the one it was before enabling, and
// after zstd_refresh_transparent a change of the backing table shows
// through the table's name. Every case compares with a plain table given the
// same statements.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch_dir.h"
#include "sqlite_fixture.h"

namespace rowpack_test {
namespace {

using ::testing::HasSubstr;

// Enables `column` of `table` without dictionaries.
void enable_nodict(Db& db, const std::string& table, const std::string& column) {
  enable_ok(db, config(table, column, "'[nodict]'"));
}

void disable_ok(Db& db, const std::string& table, const std::string& column) {
  std::vector<Row> rows;
  SqlError e = db.try_run("select zstd_disable_transparent(?, ?)", {table, column}, &rows);
  ASSERT_EQ(e.code, SQLITE_OK) << e.message;
  ASSERT_EQ(rows, (std::vector<Row>{{text_value("Done!")}}));
}

// Every value of the table with its storage class, in rowid order.
std::vector<Row> contents(Db& db, const std::string& table) {
  return db.rows("select * from " + table + " order by 1");
}

// What a table looks like from outside: its schema objects and what the
// pragmas say about it. `table` is replaced by "T" in texts and names so two
// tables of one database compare, and the quotes that SQLite puts around a
// renamed table's name in the texts it rewrites are dropped.
std::vector<Row> shape(Db& db, const std::string& table) {
  std::vector<Row> out;
  auto add = [&](std::vector<Row> rows) {
    for (Row& row : rows) {
      for (SqlValue& v : row) {
        if (v.type != SQLITE_TEXT) continue;
        for (size_t at = v.bytes.find(table); at != std::string::npos;
             at = v.bytes.find(table, at)) {
          v.bytes.replace(at, table.size(), "T");
        }
        for (size_t at = v.bytes.find("\"T\""); at != std::string::npos;
             at = v.bytes.find("\"T\"", at)) {
          v.bytes.replace(at, 3, "T");
        }
      }
      out.push_back(std::move(row));
    }
  };
  add(
      db.rows("select type, name, tbl_name, sql from sqlite_master where tbl_name = ?1 or "
              "sql like '%' || ?1 || '%' order by type, name",
              {table}));
  add(db.rows("select * from pragma_table_info(?)", {table}));
  add(db.rows("select name, \"unique\", origin, partial from pragma_index_list(?) order by name",
              {table}));
  add(db.rows("select * from pragma_foreign_key_list(?)", {table}));
  return out;
}

// A realistic schema: rowid key, NOT NULL with DEFAULT, UNIQUE and plain
// indexes on other columns, a CHECK on another column, a child table with a
// foreign key, a view and an insert trigger of the user's over the table.
const char* const kSchema =
    "create table {t}(id integer primary key, title text not null default 'untitled', "
    "slug text unique, n integer check (n >= 0), body text);"
    "create index {t}_n on {t}(n);"
    "create table {t}_child(id integer primary key, doc integer references {t}(id));"
    "create view {t}_titles as select id, title from {t};"
    "create table {t}_log(what);"
    "create trigger {t}_ins after insert on {t} begin insert into {t}_log values (new.id); end;";

const char* const kRows =
    "insert into {t}(id, title, slug, n, body) values "
    "(1, 'a', 's1', 1, 'first body, first body, first body'), (2, 'b', 's2', 2, ''), "
    "(3, 'c', 's3', 3, null), (4, 'd', 's4', 4, x'89504e470d0a1a0a'), "
    "(5, 'e', 's5', 5, 'fifth body ' || hex(zeroblob(50)));"
    "insert into {t}_child values (1, 1), (2, 5);";

const char* const kWrites =
    "insert into {t}(slug, n, body) values ('s6', 6, 'sixth ' || hex(zeroblob(40)));"
    "update {t} set body = 'changed ' || body, n = n + 10 where id in (1, 5);"
    "update {t} set id = 7, slug = 's7' where id = 2;"
    "delete from {t} where id = 3;";

TEST(DisableTransparent, RoundTripLeavesTheTableAsItWas) {
  Db db;
  for (const char* t : {"plain", "docs"}) db.exec(on(kSchema, t) + on(kRows, t));
  const std::vector<Row> shape_before = shape(db, "docs");
  ASSERT_EQ(shape_before, shape(db, "plain"));

  enable_nodict(db, "docs", "body");
  for (const char* t : {"plain", "docs"}) db.exec(on(kWrites, t));
  maintain_ok(db);
  EXPECT_GT(db.integer("select count(*) from _docs_zstd where _body_dict is not null"), 0);
  EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));

  disable_ok(db, "docs", "body");
  EXPECT_EQ(shape(db, "docs"), shape_before);
  EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));
  EXPECT_EQ(contents(db, "docs_log"), contents(db, "plain_log"));
  EXPECT_EQ(contents(db, "docs_titles"), contents(db, "plain_titles"));
  EXPECT_EQ(db.text("pragma integrity_check"), "ok");
  EXPECT_TRUE(db.rows("pragma foreign_key_check").empty());
  EXPECT_EQ(db.integer("select count(*) from _zstd_configs"), 0);
  EXPECT_GT(db.integer("select count(*) from _zstd_dicts"), 0) << "dictionaries are kept";
  // The table is a table again: writes go straight to it.
  for (const char* t : {"plain", "docs"}) {
    db.exec(
        on("insert into {t}(slug, n, body) values ('s8', 8, 'eighth');"
           "update {t} set body = 'again' where id = 1; delete from {t} where id = 4;",
           t));
  }
  EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));
}

TEST(DisableTransparent, OneOfTwoColumnsStaysCompressed) {
  Db db;
  const char* schema = "create table {t}(id integer primary key, a text, b blob);";
  const char* rows =
      "insert into {t} values (1, 'alpha alpha alpha', x'00010203'), (2, 'beta', x'ff');";
  for (const char* t : {"plain", "docs"}) db.exec(on(schema, t) + on(rows, t));
  const std::vector<Row> shape_before = shape(db, "docs");
  enable_nodict(db, "docs", "a");
  enable_nodict(db, "docs", "b");
  maintain_ok(db);

  disable_ok(db, "docs", "a");
  EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));
  EXPECT_EQ(db.integer("select count(*) from _docs_zstd where _b_dict is not null"), 2);
  EXPECT_EQ(
      db.rows("select name from pragma_table_info('_docs_zstd')"),
      (std::vector<Row>{
          {text_value("id")}, {text_value("a")}, {text_value("b")}, {text_value("_b_dict")}}));
  db.exec("update docs set a = 'again' where id = 2; update plain set a = 'again' where id = 2;");
  EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));

  disable_ok(db, "docs", "b");
  EXPECT_EQ(shape(db, "docs"), shape_before);
  EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));
}

// The user's INSTEAD OF triggers on the view (the README's way to keep a
// side table in sync) survive every change that re-creates the view, and
// keep firing as the plain table's AFTER triggers do; the view itself is
// dropped only once the user has taken them away.
TEST(DisableTransparent, TheUsersTriggersOnTheViewAreKeptOrNamed) {
  Db db;
  db.exec(
      "create table plain(id integer primary key, a text, b text);"
      "create table docs(id integer primary key, a text, b text);"
      "create table plain_log(what); create table docs_log(what);"
      "create trigger plain_au after update on plain begin insert into plain_log values "
      "('u ' || old.a || ' > ' || new.a); end;"
      "create trigger plain_ad after delete on plain begin insert into plain_log values "
      "('d ' || old.a); end;");
  enable_nodict(db, "docs", "a");
  db.exec(
      "create trigger docs_au instead of update on docs begin insert into docs_log values "
      "('u ' || old.a || ' > ' || new.a); end;"
      "create trigger docs_ad instead of delete on docs begin insert into docs_log values "
      "('d ' || old.a); end;");
  const std::string rows = "insert into {t} values (1, 'one one', 'x'), (2, 'two two', 'y');";
  const std::string user_triggers =
      "select name, sql from sqlite_master where name in ('docs_au', 'docs_ad') order by name";
  const std::vector<Row> triggers = db.rows(user_triggers);
  ASSERT_EQ(triggers.size(), 2U);
  std::string enable_b = "select zstd_enable_transparent('";
  for (char c : config("docs", "b", "'[nodict]'")) enable_b += c == '\'' ? "''" : std::string(1, c);
  enable_b += "')";
  int step = 0;
  // Each change of the view, then a write through it that the triggers see.
  for (const std::string& change :
       {std::string(), enable_b, std::string("select zstd_refresh_transparent('docs')"),
        std::string("select zstd_disable_transparent('docs', 'b')")}) {
    SCOPED_TRACE("after " + (change.empty() ? std::string("enabling") : change));
    if (!change.empty()) ASSERT_EQ(db.text(change), "Done!");
    EXPECT_EQ(db.rows(user_triggers), triggers);
    if (step++ == 0) db.exec(on(rows, "plain") + on(rows, "docs"));
    maintain_ok(db);
    const std::string writes =
        "update {t} set a = a || '+' where id = 1; delete from {t} where "
        "id = 2; insert into {t} values (2, 'two again', 'z');";
    db.exec(on(writes, "plain") + on(writes, "docs"));
    EXPECT_EQ(db.rows("select what from docs_log order by rowid"),
              db.rows("select what from plain_log order by rowid"));
    EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));
  }
  const std::vector<Row> schema = db.rows("select * from sqlite_master order by name");
  SqlError e = db.try_run("select zstd_disable_transparent('docs', 'a')");
  EXPECT_THAT(e.message, HasSubstr("the view `docs` has triggers of its own (`docs_au`, "
                                   "`docs_ad`)"));
  EXPECT_EQ(db.rows("select * from sqlite_master order by name"), schema);
  db.exec("drop trigger docs_au; drop trigger docs_ad;");
  disable_ok(db, "docs", "a");
  EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));
}

// Two tables share the README's one dictionary 'all'; disabling one leaves
// it to the other, and neither a hand-made DELETE nor the clean-up may take
// it while a value uses it.
TEST(DisableTransparent, ADictionaryInUseCannotBeDeleted) {
  Db db;
  const std::string training =
      "\"min_dict_size_bytes_for_training\": 100, \"dict_size_ratio\": 0.1";
  for (const char* t : {"logs", "docs", "plain"}) {
    db.exec(
        on("create table {t}(id integer primary key, body text);"
           "insert into {t} select value, 'GET /api/v2/items/' || value || ' 200 ' || "
           "(value * 37 % 1000) || 'ms agent=curl/8.5 host=web-0' || (value % 7) from "
           "(with recursive n(value) as (select 1 union all select value + 1 from n where "
           "value < 400) select value from n);",
           t));
  }
  for (const char* t : {"logs", "docs"}) enable_ok(db, config(t, "body", "'all'", training));
  maintain_ok(db);
  ASSERT_EQ(db.integer("select count(*) from _docs_zstd where _body_dict > 0"), 400);
  disable_ok(db, "logs", "body");

  const std::string del = "delete from _zstd_dicts where chooser_key = 'all'";
  SqlError e = db.try_run(del);
  EXPECT_THAT(e.message, HasSubstr("this dictionary is used by compressed values"));
  EXPECT_EQ(db.integer("select zstd_delete_unused_dicts()"), 0);
  EXPECT_EQ(db.integer("select count(*) from _zstd_dicts where chooser_key = 'all'"), 1);
  EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));

  disable_ok(db, "docs", "body");
  EXPECT_EQ(db.integer("select zstd_delete_unused_dicts()"), 1);
  EXPECT_EQ(db.integer("select count(*) from _zstd_dicts"), 1) << "the placeholder row stays";
  EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));
}

TEST(DisableTransparent, AFailureChangesNothing) {
  Db db;
  db.exec(
      "create table docs(id integer primary key, body text);"
      "insert into docs values (1, 'one one one one'), (2, 'two two two two');");
  enable_nodict(db, "docs", "body");
  maintain_ok(db);
  // A value that no longer decodes, as a tool without the extension leaves it.
  db.exec("update _docs_zstd set body = x'00112233' where id = 2");
  const std::vector<Row> schema =
      db.rows("select type, name, sql from sqlite_master order by type, name");
  const std::vector<Row> stored = db.rows("select * from _docs_zstd order by id");

  SqlError e = db.error("select zstd_disable_transparent('docs', 'body')");
  EXPECT_THAT(e.message, HasSubstr("disabling compression of docs.body"));
  EXPECT_THAT(e.message, HasSubstr("Could not decompress docs.body"));
  EXPECT_EQ(db.rows("select type, name, sql from sqlite_master order by type, name"), schema);
  EXPECT_EQ(db.rows("select * from _docs_zstd order by id"), stored);
  EXPECT_EQ(db.integer("select count(*) from _zstd_configs"), 1);
}

TEST(DisableTransparent, RefusesWhatIsNotCompressed) {
  Db db;
  db.exec("create table docs(id integer primary key, body text, other text);");
  EXPECT_THAT(db.error("select zstd_disable_transparent('docs', 'body')").message,
              HasSubstr("Column body of docs is not compressed"));
  enable_nodict(db, "docs", "body");
  EXPECT_THAT(db.error("select zstd_disable_transparent('docs', 'other')").message,
              HasSubstr("Column other of docs is not compressed"));
  EXPECT_THAT(db.error("select zstd_disable_transparent(1, 'body')").message,
              HasSubstr("Invalid function parameter type Integer at index 0"));
}

// A migration tool runs each migration in a transaction of its own: the
// schema changes become part of it, a failing one leaves it usable, and
// its ROLLBACK undoes them as it undoes the tool's own statements.
// Enabling stays outside: it refuses to start inside one.
TEST(SchemaChanges, RunInsideTheCallersTransaction) {
  Db db;
  db.exec(
      "create table docs(id integer primary key, a text, b text, c text);"
      "create table docs_log_probe(n);"
      "insert into docs values (1, 'one one one', 'x', 'p'), (2, 'two two two', 'y', 'q');");
  enable_nodict(db, "docs", "a");
  enable_nodict(db, "docs", "b");
  maintain_ok(db);
  const std::string schema = "select type, name, sql from sqlite_master order by type, name";
  const std::vector<Row> schema_before = db.rows(schema);
  const std::vector<Row> stored_before = db.rows("select * from _docs_zstd order by id");
  const std::vector<Row> rows_before = contents(db, "docs");

  struct Case {
    const char* name;
    const char* call;
    const char* fails_with;  // nullptr: succeeds
    const char* caller_first = "";
  };
  const Case cases[] = {
      {"disable one of two", "select zstd_disable_transparent('docs', 'a')", nullptr},
      {"disable the last", "select zstd_disable_transparent('docs', 'b')", nullptr},
      {"refresh", "select zstd_refresh_transparent('docs')", nullptr},
      {"refused disable", "select zstd_disable_transparent('docs', 'id')",
       "Column id of docs is not compressed"},
      // It fails after re-creating the view, halfway through the change.
      {"disable failing halfway", "select zstd_disable_transparent('docs', 'a')",
       "Could not decompress docs.a", "update _docs_zstd set a = x'00112233' where id = 2;"},
      {"enable", "select zstd_enable_transparent(?)", "Could not start transaction"},
  };
  const std::string enable_c = config("docs", "c", "'[nodict]'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.exec(std::string("begin immediate; insert into docs_log_probe values (1);") +
            c.caller_first);
    const std::vector<Row> schema_in_transaction = db.rows(schema);
    if (c.fails_with == nullptr) {
      EXPECT_EQ(db.text(c.call), "Done!");
    } else {
      EXPECT_THAT(db.error(c.call, {enable_c}).message, HasSubstr(c.fails_with));
    }
    // The caller's transaction goes on, with its own write and the change.
    db.exec("insert into docs_log_probe values (2);");
    EXPECT_EQ(db.integer("select count(*) from docs_log_probe"), 2);
    if (c.fails_with != nullptr) {
      EXPECT_EQ(db.rows(schema), schema_in_transaction);
    } else if (*c.caller_first == 0) {
      EXPECT_EQ(contents(db, "docs"), rows_before);
    }
    db.exec("rollback");
    EXPECT_EQ(db.integer("select count(*) from docs_log_probe"), 0);
    EXPECT_EQ(db.rows(schema), schema_before);
    EXPECT_EQ(db.rows("select * from _docs_zstd order by id"), stored_before);
  }
  // Committed, the change is kept: the table is plain again.
  db.exec("begin");
  EXPECT_EQ(db.text("select zstd_disable_transparent('docs', 'a')"), "Done!");
  EXPECT_EQ(db.text("select zstd_disable_transparent('docs', 'b')"), "Done!");
  db.exec("commit");
  EXPECT_EQ(db.text("select type from sqlite_master where name = 'docs'"), "table");
  EXPECT_EQ(contents(db, "docs"), rows_before);
  EXPECT_EQ(db.text("pragma integrity_check"), "ok");
}

TEST(RefreshTransparent, ChangesOfTheBackingTableShowThroughTheName) {
  Db db;
  const char* schema = "create table {t}(id integer primary key, body text, note text, gone int);";
  const char* rows =
      "insert into {t} values (1, 'body one body one', 'n1', 1), (2, 'body two', 'n2', 2);";
  for (const char* t : {"plain", "docs"}) db.exec(on(schema, t) + on(rows, t));
  enable_nodict(db, "docs", "body");
  maintain_ok(db);

  // What an ORM's migration does to the table shows why the refresh exists.
  EXPECT_THAT(db.error("alter table docs add column extra integer").message,
              HasSubstr("Cannot add a column to a view"));
  db.exec(
      "alter table _docs_zstd add column extra integer default 7;"
      "alter table plain add column extra integer default 7;");
  EXPECT_EQ(db.value("select zstd_refresh_transparent('docs')"), text_value("Done!"));
  // Renaming or dropping a column that the view names needs the view gone
  // first: SQLite checks the view and its triggers against the change.
  db.exec(
      "drop view docs;"
      "alter table _docs_zstd rename column note to remark;"
      "alter table plain rename column note to remark;"
      "alter table _docs_zstd drop column gone;"
      "alter table plain drop column gone;");
  EXPECT_EQ(db.value("select zstd_refresh_transparent('docs')"), text_value("Done!"));
  for (const char* t : {"plain", "docs"}) {
    db.exec(
        on("insert into {t}(body, remark, extra) values ('three', 'n3', 3);"
           "update {t} set extra = 9, remark = 'r1' where id = 1;",
           t));
  }
  EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));
  maintain_ok(db);
  EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));

  // A compressed column cannot go away under the configuration.
  db.exec("drop view docs; alter table _docs_zstd rename column body to text_body;");
  EXPECT_THAT(db.error("select zstd_refresh_transparent('docs')").message,
              HasSubstr("Compressed column body is no longer in _docs_zstd"));
}

// A migration that adds a table with a foreign key to the compressed table
// names the view; the refresh moves the key to the backing table, after
// which every write checks the key as against the plain table.
TEST(RefreshTransparent, MovesForeignKeysOfTablesMadeLater) {
  Db db;
  db.exec("pragma foreign_keys = on;");
  const char* rows = "insert into {t} values (1, 'first body'), (2, 'second body');";
  for (const char* t : {"plain", "docs"}) {
    db.exec(on("create table {t}(id integer primary key, body text);", t) + on(rows, t));
  }
  enable_nodict(db, "docs", "body");
  maintain_ok(db);
  db.exec(
      "create table plain_notes(id integer primary key, doc integer references plain(id));"
      "create table docs_notes(id integer primary key, doc integer references docs(id));");
  EXPECT_THAT(db.error("insert into docs_notes values (1, 1)").message,
              HasSubstr("foreign key mismatch"));
  EXPECT_EQ(db.value("select zstd_refresh_transparent('docs')"), text_value("Done!"));
  EXPECT_EQ(db.text("select \"table\" from pragma_foreign_key_list('docs_notes')"), "_docs_zstd");
  for (const char* sql :
       {"insert into {t}_notes values (1, 1)", "insert into {t}_notes values (2, 3)",
        "delete from {t} where id = 1", "delete from {t} where id = 2",
        "insert into {t}(id, body) values (3, 'third body')",
        "insert into {t}_notes values (3, 3)"}) {
    SCOPED_TRACE(sql);
    SqlError plain = db.try_run(on(sql, "plain"));
    SqlError view = db.try_run(on(sql, "docs"));
    EXPECT_EQ(view.code, plain.code) << view.message << " / " << plain.message;
    EXPECT_EQ(view.message, plain.message);
  }
  EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));
  EXPECT_EQ(contents(db, "docs_notes"), contents(db, "plain_notes"));
  maintain_ok(db);
  EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));
  // The same when the migration dropped the view first (README).
  db.exec(
      "create table docs_tags(id integer primary key, doc integer references docs(id));"
      "drop view docs;");
  EXPECT_EQ(db.value("select zstd_refresh_transparent('docs')"), text_value("Done!"));
  EXPECT_EQ(db.text("select \"table\" from pragma_foreign_key_list('docs_tags')"), "_docs_zstd");
  EXPECT_EQ(contents(db, "docs"), contents(db, "plain"));
}

TEST(DisableTransparent, DroppedCompressedTableLeavesAConfigurationToRemove) {
  Db db;
  for (const char* t : {"gone", "kept"}) {
    db.exec(
        on("create table {t}(id integer primary key, body text);"
           "insert into {t} values (1, 'some body some body some body');",
           t));
    enable_nodict(db, t, "body");
  }
  db.exec("drop view gone; drop table _gone_zstd;");
  maintain_ok(db);
  EXPECT_EQ(db.integer("select count(*) from _kept_zstd where _body_dict is not null"), 1);

  disable_ok(db, "gone", "body");
  EXPECT_EQ(db.integer("select count(*) from _zstd_configs"), 1);
  db.exec(
      "create table gone(id integer primary key, body text);"
      "insert into gone values (1, 'back again back again');");
  enable_nodict(db, "gone", "body");
  maintain_ok(db);
  EXPECT_EQ(db.rows("select * from gone"),
            (std::vector<Row>{{int_value(1), text_value("back again back again")}}));
}

}  // namespace
}  // namespace rowpack_test

namespace rowpack_test {
namespace {

// A migration tool that takes _zstd_dicts for one of the application's
// tables may drop it: every read of a value compressed with a dictionary
// then says what happened and what to do, rather than SQLite's bare "no
// such table". Values compressed without one still read.
TEST(DroppedDictionaries, ReadsSayWhatIsGoneAndWhatToDo) {
  Db db;
  db.exec(
      "create table docs(id integer primary key, body text);"
      "with recursive n(value) as (select 1 union all select value + 1 from n where value < 300) "
      "insert into docs select value, 'GET /api/v2/items/' || value || ' 200 agent=curl/8.5' "
      "from n;"
      "create table notes(id integer primary key, body text);"
      "insert into notes values (1, 'a note a note a note a note');");
  enable_ok(db, config("docs", "body", "'all'",
                       "\"min_dict_size_bytes_for_training\": 100, \"dict_size_ratio\": 0.1"));
  enable_ok(db, config("notes", "body", "'[nodict]'"));
  maintain_ok(db);
  ASSERT_EQ(db.integer("select count(*) from _docs_zstd where _body_dict > 0"), 300);
  db.exec("drop table _zstd_dicts");
  for (const char* read : {"select body from docs where id = 7", "select count(body) from docs",
                           "select zstd_decompress_col(body, 1, _body_dict, true) from "
                           "_docs_zstd"}) {
    SCOPED_TRACE(read);
    const SqlError e = db.error(read);
    EXPECT_THAT(e.message, HasSubstr("the table _zstd_dicts is gone: restore it from a backup"));
    EXPECT_THAT(e.message, ::testing::Not(HasSubstr("no such table")));
  }
  EXPECT_EQ(db.text("select body from notes"), "a note a note a note a note");
}

// A migration tool that drops the backing table leaves the view reading
// from nothing: every read says what is gone and what to do, on the
// connection that enabled the table and on one opened afterwards, while
// other tables read as before and a name that no configuration names keeps
// SQLite's own answer.
TEST(DroppedBackingTable, ReadsSayWhatIsGoneAndWhatToDo) {
  ScratchDir dir;
  const std::string path = dir.path("app.db");
  Db enabling(path);
  enabling.exec(
      "create table docs(id integer primary key, body text);"
      "insert into docs values (1, 'a body a body a body');"
      "create table notes(id integer primary key, body text);"
      "insert into notes values (1, 'a note a note a note');"
      "create table logs(id integer primary key, body text);");
  enable_nodict(enabling, "docs", "body");
  enable_nodict(enabling, "notes", "body");
  enable_nodict(enabling, "logs", "body");
  // Names that stop being compressed get SQLite's message back.
  disable_ok(enabling, "logs", "body");
  ASSERT_EQ(enabling.text("select zstd_alter_transparent('notes', "
                          "'alter table notes rename to memos')"),
            "Done!");
  enabling.exec("drop table _docs_zstd");
  Db opened_after(path);
  for (Db* db : {&enabling, &opened_after}) {
    for (const char* read : {"select body from docs", "select count(*) from docs",
                             "update docs set body = 'x'", "select * from _docs_zstd"}) {
      SCOPED_TRACE(read);
      const SqlError e = db->error(read);
      EXPECT_THAT(e.message, HasSubstr("docs cannot be read: the table _docs_zstd is gone: "
                                       "restore it from a backup of the database"));
    }
    EXPECT_EQ(db->text("select body from memos"), "a note a note a note");
    for (const char* name : {"_notes_zstd", "_logs_zstd"}) {
      SCOPED_TRACE(name);
      EXPECT_THAT(db->error(std::string("select * from ") + name).message,
                  HasSubstr(std::string("no such table: ") + name));
    }
  }
  // Putting the table back makes it readable again: at once where it was
  // put back, after any other statement elsewhere (which notices the new
  // schema), and on a connection opened afterwards.
  enabling.exec("create table _docs_zstd(id integer primary key, body text, _body_dict integer)");
  enabling.exec("insert into _docs_zstd values (1, 'restored', null)");
  EXPECT_EQ(enabling.text("select body from docs"), "restored");
  EXPECT_EQ(opened_after.integer("select count(*) from memos"), 1);
  EXPECT_EQ(opened_after.text("select body from docs"), "restored");
  EXPECT_EQ(Db(path).text("select body from docs"), "restored");
}

}  // namespace
}  // namespace rowpack_test

// Schema changes through zstd_alter_transparent: every statement form gives
// the compressed table what the same statement gives a plain table, seen
// through the table's name, inside and outside the caller's transaction,
// before and after maintenance; refused statements change nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite_fixture.h"

namespace rowpack_test {
namespace {

using ::testing::HasSubstr;

// A table with what migrations meet: a rowid key, NOT NULL with DEFAULT,
// UNIQUE, CHECK, an index, a child table, a view and an insert trigger of
// the user's; body is the column that gets compressed.
const char* const kSchema =
    "create table {t}(id integer primary key, title text not null default 'untitled', "
    "slug text unique, n integer check (n >= 0), body text, note text);"
    "create index {t}_n on {t}(n);"
    "create table {t}_child(id integer primary key, doc integer references {t}(id));"
    "create view {t}_titles as select id, title from {t};"
    "create table {t}_log(what);"
    "create trigger {t}_ins after insert on {t} begin insert into {t}_log values (new.id); end;"
    "insert into {t}(id, title, slug, n, body, note) values "
    "(1, 'a', 's1', 1, 'first body, first body, first body', 'n1'), (2, 'b', 's2', 2, '', null),"
    "(3, 'c', 's3', 3, null, 'n3'), (4, 'd', 's4', 4, x'89504e470d0a1a0a', 'n4'),"
    "(5, 'e', 's5', 5, 'fifth body ' || hex(zeroblob(50)), 'n5');"
    "insert into {t}_child values (1, 1), (2, 5);";

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Texts of one table's objects with its own names made comparable: the
// table's name, its backing table's and SQLite's quotes around them all
// read "T".
std::vector<Row> normalized(std::vector<Row> rows, const std::string& table) {
  for (Row& row : rows) {
    for (SqlValue& v : row) {
      if (v.type != SQLITE_TEXT) continue;
      v.bytes = replaced(v.bytes, "_" + table + "_zstd", "T");
      v.bytes = replaced(v.bytes, table, "T");
      v.bytes = replaced(v.bytes, "\"T\"", "T");
      v.bytes = replaced(v.bytes, "`T`", "T");
    }
  }
  return rows;
}

// What the table looks like through its name: its columns, its indexes and
// the columns they cover, the foreign keys it holds and those that point at
// it, its rows with their types, the user's view and log over it. For the
// compressed table, indexes and keys are read from the backing table,
// rowpack's own (on the dictionary ids) left out.
std::vector<Row> seen_through(Db& db, const std::string& table, const std::string& name,
                              const std::string& body, bool compressed) {
  const std::string holder = compressed ? "_" + name + "_zstd" : name;
  std::vector<Row> out;
  auto add = [&](const std::string& sql, const std::vector<Param>& params = {}) {
    for (Row& row : normalized(normalized(db.rows(sql, params), name), table)) {
      out.push_back(std::move(row));
    }
    out.push_back({text_value("--")});
  };
  // A view's columns carry no key, NOT NULL or DEFAULT: those are read
  // from the table that holds the rows.
  add("select name, type from pragma_table_info(?)", {name});
  add("select name, type, \"notnull\", dflt_value, pk from pragma_table_info(?) where name not "
      "like '\\_%\\_dict' escape '\\'",
      {holder});
  add("select il.\"unique\", il.origin, il.partial, case il.origin when 'c' then il.name end, "
      "group_concat(ii.name) from pragma_index_list(?1) as il, pragma_index_info(il.name) as ii "
      "where ii.name not like '\\_%\\_dict' escape '\\' group by il.name order by 1, 2, 4, 5",
      {holder});
  add("select \"table\", \"from\", \"to\" from pragma_foreign_key_list(?) where \"table\" <> "
      "'_zstd_dicts' order by 1, 2",
      {holder});
  add("select \"table\", \"from\", \"to\" from pragma_foreign_key_list(?)", {table + "_child"});
  add("select * from " + name + " order by 1");
  if (!body.empty()) add("select typeof(id), typeof(" + body + ") from " + name + " order by id");
  add("select * from " + table + "_titles order by 1");
  add("select * from " + table + "_log order by rowid");
  return out;
}

// Names the first row where the two differ, which a mismatch of the whole
// listing would bury.
void expect_same(const std::vector<Row>& compressed, const std::vector<Row>& plain) {
  for (size_t i = 0; i < std::min(compressed.size(), plain.size()); ++i) {
    if (compressed[i] != plain[i]) {
      ADD_FAILURE() << "row " << i << " differs:\n  compressed "
                    << ::testing::PrintToString(compressed[i]) << "\n  plain      "
                    << ::testing::PrintToString(plain[i]);
      return;
    }
  }
  EXPECT_EQ(compressed.size(), plain.size());
}

// The compressed bytes as stored, by rowid: a change that keeps the column
// keeps them.
std::vector<Row> stored_bytes(Db& db, const std::string& name, const std::string& column) {
  return db.rows("select rowid, " + column + ", _" + column + "_dict from _" + name +
                 "_zstd where _" + column + "_dict is not null order by rowid");
}

// Writes that the changed table must take as the plain one does.
const char* const kWrites =
    "insert into {n}(id, slug, n) values (6, 's6', 6);"
    "update {n} set slug = slug || '+' where id in (1, 5);"
    "delete from {n} where id = 3;";

struct AlterCase {
  const char* name;
  const char* sql;         // for both tables, {t} standing for the table
  const char* plain_sql;   // what the plain table is given instead, when not the same
  const char* name_after;  // the table's name afterwards ({t}); empty when it is gone
  const char* body_after;  // the compressed column's name afterwards; empty when dropped
  // The change moves the table's name for good, which carries the keys of
  // other tables along only while they are enforced: inside a transaction,
  // the caller enforces them (the refusal otherwise is tested below).
  bool keys_enforced_in_transaction = false;
};

// The plain table's rebuild, as SQLite's own procedure does it (the
// legacy rename keeps the user's view, which names the table, unchanged).
const char* const kPlainRebuild =
    "pragma legacy_alter_table=on;"
    "create table {t}_new(id integer primary key, body text, title text not null default "
    "'untitled', slug text unique, n text check (n >= 0), note text, added integer not null "
    "default 5);"
    "insert into {t}_new(id, body, title, slug, n, note) select id, body, title, slug, n, note "
    "from {t};"
    "drop table {t};"
    "alter table {t}_new rename to {t};"
    "create index {t}_n on {t}(n);"
    "create trigger {t}_ins after insert on {t} begin insert into {t}_log values (new.id); end;"
    "pragma legacy_alter_table=off;";

const AlterCase kCases[] = {
    {"add nullable column", "alter table {t} add column extra integer", nullptr, "{t}", "body"},
    {"add NOT NULL column with default", "alter table {t} add flag integer not null default 0",
     nullptr, "{t}", "body"},
    {"add column with CHECK and COLLATE",
     "alter table {t} add column tag text collate nocase check (tag <> '')", nullptr, "{t}",
     "body"},
    {"add column that references the table",
     "alter table {t} add column parent integer references {t}(id)", nullptr, "{t}", "body"},
    {"create index", "create index {t}_title on {t}(title)", nullptr, "{t}", "body"},
    {"create unique partial index", "create unique index {t}_sn on {t}(slug, n) where n > 1",
     nullptr, "{t}", "body"},
    {"drop index", "drop index {t}_n", nullptr, "{t}", "body"},
    {"rename column", "alter table {t} rename column note to remark", nullptr, "{t}", "body"},
    {"rename the compressed column", "alter table {t} rename body to content", nullptr, "{t}",
     "content"},
    {"rename a column the view and trigger use", "alter table {t} rename column title to heading",
     nullptr, "{t}", "body"},
    {"drop column", "alter table {t} drop column note", nullptr, "{t}", "body"},
    {"drop the compressed column", "alter table {t} drop column body", nullptr, "{t}", "", true},
    {"rename the table", "alter table {t} rename to {t}_v2", nullptr, "{t}_v2", "body", true},
    {"drop the table", "drop table {t}", nullptr, "", ""},
    {"rebuild: type, order, new NOT NULL column",
     "create table {t}(id integer primary key, body text, title text not null default "
     "'untitled', slug text unique, n text check (n >= 0), note text, added integer not null "
     "default 5)",
     kPlainRebuild, "{t}", "body"},
};

void alter_ok(Db& db, const std::string& table, const std::string& sql) {
  std::vector<Row> rows;
  SqlError e = db.try_run("select zstd_alter_transparent(?, ?)", {table, sql}, &rows);
  ASSERT_EQ(e.code, SQLITE_OK) << e.message;
  ASSERT_EQ(rows, (std::vector<Row>{{text_value("Done!")}}));
}

TEST(AlterTransparent, EachFormMatchesThePlainTable) {
  for (const AlterCase& c : kCases) {
    for (const bool in_transaction : {false, true}) {
      for (const bool maintained : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (in_transaction ? ", in a transaction" : "") +
                     (maintained ? ", after maintenance" : ""));
        Db db;
        db.exec(on(kSchema, "plain") + on(kSchema, "docs"));
        enable_ok(db, config("docs", "body", "'[nodict]'"));
        if (maintained) maintain_ok(db);
        const std::vector<Row> bytes_before = stored_bytes(db, "docs", "body");
        ASSERT_EQ(maintained, !bytes_before.empty());

        const std::string plain_sql = on(c.plain_sql != nullptr ? c.plain_sql : c.sql, "plain");
        if (in_transaction && c.keys_enforced_in_transaction) db.exec("pragma foreign_keys=on");
        if (in_transaction) db.exec("begin");
        db.exec(plain_sql);
        alter_ok(db, "docs", on(c.sql, "docs"));
        if (in_transaction) db.exec("commit");

        EXPECT_EQ(db.text("pragma integrity_check"), "ok");
        EXPECT_EQ(db.integer("select count(*) from pragma_foreign_key_check('docs_child')"),
                  db.integer("select count(*) from pragma_foreign_key_check('plain_child')"));
        if (*c.name_after != 0) EXPECT_TRUE(db.rows("pragma foreign_key_check").empty());
        const std::string plain_name = on(c.name_after, "plain");
        const std::string docs_name = on(c.name_after, "docs");
        if (docs_name.empty()) {
          EXPECT_EQ(db.integer("select count(*) from sqlite_master where name in ('docs', "
                               "'_docs_zstd')"),
                    0);
          EXPECT_EQ(db.integer("select count(*) from _zstd_configs"), 0);
          continue;
        }
        expect_same(seen_through(db, "docs", docs_name, c.body_after, *c.body_after != 0),
                    seen_through(db, "plain", plain_name, c.body_after, false));
        if (*c.body_after != 0) {
          EXPECT_EQ(stored_bytes(db, docs_name, c.body_after), bytes_before)
              << "compressed values are kept as stored";
        } else {
          EXPECT_EQ(db.text("select type from sqlite_master where name = 'docs'"), "table");
        }
        for (const std::string& name : {plain_name, docs_name}) {
          db.exec(replaced(kWrites, "{n}", name));
        }
        maintain_ok(db);
        expect_same(seen_through(db, "docs", docs_name, c.body_after, *c.body_after != 0),
                    seen_through(db, "plain", plain_name, c.body_after, false));
        EXPECT_EQ(db.text("pragma integrity_check"), "ok");
      }
    }
  }
}

}  // namespace
}  // namespace rowpack_test

namespace rowpack_test {
namespace {

// Migrations as the tools of the issue send them, each in one transaction
// (foreign keys off, as Django and Alembic's batch mode run them): the plain
// table gets the statements, the compressed one the same statements through
// the call, and UPDATEs through its name.
struct MigrationStep {
  const char* sql;
  const char* plain_sql = nullptr;  // when the plain table is given other statements
  bool data = false;                // an UPDATE, run on the table's name for both
};

const MigrationStep kDjangoMigration[] = {
    {"alter table {t} add column extra integer"},                   // AddField
    {"create index {t}_extra on {t}(extra)"},                       // AddIndex
    {"alter table {t} rename column extra to size"},                // RenameField
    {"update {t} set size = 0 where size is null", nullptr, true},  // AlterField to NOT NULL
    {"create table {t}(id integer primary key, title text not null default 'untitled', slug "
     "text unique, n integer check (n >= 0), body text, note text, size integer not null "
     "default 0)",
     "pragma legacy_alter_table=on;"
     "create table new__{t}(id integer primary key, title text not null default 'untitled', "
     "slug text unique, n integer check (n >= 0), body text, note text, size integer not null "
     "default 0);"
     "insert into new__{t} select * from {t}; drop table {t};"
     "alter table new__{t} rename to {t};"
     "create index {t}_n on {t}(n); create index {t}_extra on {t}(size);"
     "create trigger {t}_ins after insert on {t} begin insert into {t}_log values (new.id); end;"
     "pragma legacy_alter_table=off;"},
    {"alter table {t} drop column note"},  // RemoveField
};

const MigrationStep kRailsMigration[] = {
    {"alter table {t} add column published_at datetime"},             // add_column
    {"alter table {t} rename column note to summary"},                // rename_column
    {"create unique index index_{t}_on_slug_and_n on {t}(slug, n)"},  // add_index
    {"drop index {t}_n"},                                             // remove_index
    {"alter table {t} drop column published_at"},                     // remove_column
};

TEST(AlterTransparent, ToolMigrationsInOneTransaction) {
  struct Migration {
    const char* name;
    std::vector<MigrationStep> steps;
  };
  const Migration migrations[] = {
      {"Django", {std::begin(kDjangoMigration), std::end(kDjangoMigration)}},
      {"Rails", {std::begin(kRailsMigration), std::end(kRailsMigration)}},
  };
  for (const Migration& m : migrations) {
    for (const bool maintained : {false, true}) {
      SCOPED_TRACE(std::string(m.name) + (maintained ? ", after maintenance" : ""));
      Db db;
      db.exec(on(kSchema, "plain") + on(kSchema, "docs"));
      enable_ok(db, config("docs", "body", "'[nodict]'"));
      if (maintained) maintain_ok(db);
      const std::vector<Row> bytes_before = stored_bytes(db, "docs", "body");
      db.exec("begin");
      for (const MigrationStep& step : m.steps) {
        SCOPED_TRACE(step.sql);
        db.exec(on(step.plain_sql != nullptr ? step.plain_sql : step.sql, "plain"));
        if (step.data) {
          db.exec(on(step.sql, "docs"));
        } else {
          alter_ok(db, "docs", on(step.sql, "docs"));
        }
      }
      db.exec("commit");
      EXPECT_EQ(db.text("pragma integrity_check"), "ok");
      EXPECT_TRUE(db.rows("pragma foreign_key_check").empty());
      EXPECT_EQ(stored_bytes(db, "docs", "body"), bytes_before);
      expect_same(seen_through(db, "docs", "docs", "body", true),
                  seen_through(db, "plain", "plain", "body", false));
      db.exec(replaced(kWrites, "{n}", "plain") + replaced(kWrites, "{n}", "docs"));
      maintain_ok(db);
      expect_same(seen_through(db, "docs", "docs", "body", true),
                  seen_through(db, "plain", "plain", "body", false));
    }
  }
}

// What the call refuses, and what fails as it fails on the plain table:
// nothing changes, and the caller's transaction goes on.
TEST(AlterTransparent, RefusalsAndFailuresChangeNothing) {
  struct Refusal {
    const char* sql;
    const char* message;  // a part of the error; {plain} for the plain table's own error
  };
  const Refusal refusals[] = {
      {"select 1", "this statement is not handled"},
      {"update docs set n = 1", "this statement is not handled"},
      {"alter table docs add column x; drop table docs", "one statement only"},
      {"alter table notes add column x", "the statement names notes, not docs"},
      {"create index notes_x on notes(x)", "the statement names notes, not docs"},
      {"drop index notes_x", "the index notes_x belongs to notes, not to docs"},
      {"alter table aux.docs add column x", "only main is handled"},
      {"create temp table docs(id integer primary key)", "a TEMP table"},
      {"create table docs as select * from notes", "CREATE TABLE … AS SELECT is not one"},
      {"alter table docs add column c2 text check (length(body) > 1)",
       "uses the compressed column body"},
      {"create index docs_body on docs(body)", "uses the compressed column body"},
      {"create index docs_lower on docs(lower(body))", "uses the compressed column body"},
      {"create index docs_part on docs(n) where body is not null",
       "uses the compressed column body"},
      {"drop index _body_dict_idx", "is rowpack's own"},
      {"alter table docs drop column _body_dict", "is rowpack's own"},
      {"alter table docs rename column _body_dict to ids", "is rowpack's own"},
      {"create table docs(id integer primary key, body integer, n integer)",
       "the compressed column body declared INTEGER"},
      {"create table docs(id integer primary key, body blob, n integer)",
       "the compressed column body declared BLOB in the rebuild of docs: its stored values must "
       "stay as they are, so it keeps Text affinity"},
      {"create table docs(id integer primary key, body text, n integer) without rowid",
       "WITHOUT ROWID"},
      {"create table docs(id integer primary key, body text, n integer) strict",
       "is BLOB or ANY in a STRICT table"},
      {"create table docs(id integer primary key, body text check (body <> ''), n integer)",
       "CHECK constraint (body <> '')"},
      {"create table docs(id integer primary key, body text unique, n integer)",
       "used as part of index"},
      {"create table docs(id integer primary key, n integer)",
       "without its compressed column body"},
      {"create table docs(id integer, body text, n integer)", "without a primary key"},
      // SQLite's own refusals, as on the plain table.
      {"alter table {t} add column x integer not null", "{plain}"},
      {"alter table {t} drop column id", "{plain}"},
      {"alter table {t} rename column missing to x", "{plain}"},
      {"drop index {t}_missing", "{plain}"},
  };
  const char* schema =
      "create table {t}(id integer primary key, body text, n integer);"
      "create index {t}_n on {t}(n);"
      "insert into {t} values (1, 'one one one one', 1), (2, 'two two two two', 2);";
  for (const bool in_transaction : {false, true}) {
    Db db;
    db.exec(on(schema, "docs") + on(schema, "plain") +
            "create table notes(id integer primary key, x); create index notes_x on notes(x);"
            "attach ':memory:' as aux; create table aux.docs(id);");
    enable_ok(db, config("docs", "body", "'[nodict]'"));
    maintain_ok(db);
    const std::string everything =
        "select type, name, tbl_name, sql from sqlite_master order by type, name";
    const std::vector<Row> schema_before = db.rows(everything);
    const std::vector<Row> stored = db.rows("select * from _docs_zstd order by id");
    const std::vector<Row> configs = db.rows("select * from _zstd_configs");
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(std::string(r.sql) + (in_transaction ? ", in a transaction" : ""));
      if (in_transaction) db.exec("begin; insert into notes(x) values ('the caller''s');");
      std::string expected = r.message;
      if (expected == "{plain}")
        expected = replaced(db.error(on(r.sql, "plain")).message, "plain", "docs");
      EXPECT_THAT(db.error("select zstd_alter_transparent('docs', ?)", {on(r.sql, "docs")}).message,
                  HasSubstr(expected));
      if (in_transaction) {
        EXPECT_EQ(db.integer("select count(*) from notes"), 1) << "the caller's write stays";
        db.exec("insert into notes(x) values ('and goes on'); rollback;");
      }
      EXPECT_EQ(db.rows(everything), schema_before);
      EXPECT_EQ(db.rows("select * from _docs_zstd order by id"), stored);
      EXPECT_EQ(db.rows("select * from _zstd_configs"), configs);
    }
  }
}

// Keys of other tables that point at the table: a rebuild keeps their rows
// (an ON DELETE CASCADE does not fire on the old table's drop), and what
// cannot be done with the caller's enforcement is refused with the setting
// that would allow it.
TEST(AlterTransparent, KeysOfOtherTablesStayEnforced) {
  Db db;
  db.exec(
      "pragma foreign_keys=on;"
      "create table docs(id integer primary key, body text);"
      "insert into docs values (1, 'one one one one'), (2, 'two two two two');");
  enable_ok(db, config("docs", "body", "'[nodict]'"));
  db.exec(
      "create table notes(id integer primary key, doc integer references docs(id) on delete "
      "cascade);"
      "select zstd_refresh_transparent('docs');"
      "insert into notes values (1, 1), (2, 2);");
  maintain_ok(db);
  const char* rebuild = "create table docs(id integer primary key, body text, extra int)";
  alter_ok(db, "docs", rebuild);
  EXPECT_EQ(db.integer("select count(*) from notes"), 2);
  EXPECT_EQ(db.text("select \"table\" from pragma_foreign_key_list('notes')"), "_docs_zstd");
  EXPECT_THAT(db.error("insert into notes values (3, 7)").message,
              HasSubstr("FOREIGN KEY constraint failed"));
  EXPECT_EQ(db.integer("pragma foreign_keys"), 1) << "the setting is the caller's again";

  db.exec("begin");
  EXPECT_THAT(db.error("select zstd_alter_transparent('docs', ?)", {rebuild}).message,
              HasSubstr("run \"pragma foreign_keys=OFF\" before \"BEGIN\""));
  db.exec("rollback; pragma foreign_keys=off; begin;");
  EXPECT_THAT(db.error("select zstd_alter_transparent('docs', 'alter table docs rename to papers')")
                  .message,
              HasSubstr("run \"pragma foreign_keys=ON\" before \"BEGIN IMMEDIATE\""));
  // With enforcement off, a change there and back keeps the keys as they were.
  alter_ok(db, "docs", "alter table docs rename column body to text_body");
  db.exec("commit");
  EXPECT_EQ(db.text("select \"table\" from pragma_foreign_key_list('notes')"), "_docs_zstd");
  EXPECT_TRUE(db.rows("pragma foreign_key_check").empty());
  EXPECT_EQ(db.text("select text_body from docs where id = 2"), "two two two two");

  // Dropped while enforced, as the plain table: the referencing rows go by
  // their ON DELETE action, and the keys name the table itself, so a table
  // made again under that name is what they reference.
  db.exec("pragma foreign_keys=on");
  alter_ok(db, "docs", "drop table docs");
  EXPECT_EQ(db.integer("select count(*) from notes"), 0);
  EXPECT_EQ(db.text("select \"table\" from pragma_foreign_key_list('notes')"), "docs");
  db.exec("create table docs(id integer primary key); insert into docs values (3);");
  db.exec("insert into notes values (3, 3)");
  EXPECT_THAT(db.error("insert into notes values (4, 4)").message,
              HasSubstr("FOREIGN KEY constraint failed"));
}

// Maintenance finds rows by rowid: a rebuild keeps every row's, also where
// the key is not the rowid; a key that becomes the rowid gives it its value.
TEST(AlterTransparent, ARebuildKeepsEachRowsRowid) {
  Db db;
  db.exec(
      "create table docs(code text primary key, body text);"
      "insert into docs values ('c', 'third third third'), ('a', 'first first first'), "
      "('b', 'second second second'), ('d', 'fourth');"
      "delete from docs where code = 'a';");
  enable_ok(db, config("docs", "body", "'[nodict]'"));
  maintain_ok(db);
  const std::string rowids = "select rowid, code, body, _body_dict from _docs_zstd order by rowid";
  const std::vector<Row> before = db.rows(rowids);
  alter_ok(db, "docs", "create table docs(code varchar(8) primary key, body text, extra int)");
  EXPECT_EQ(db.rows(rowids), before);
  db.exec("insert into docs(code, body) values ('e', 'fifth fifth fifth')");
  maintain_ok(db);
  EXPECT_EQ(db.integer("select count(*) from _docs_zstd where _body_dict is null"), 0);
  EXPECT_EQ(db.text("select group_concat(body, '|') from (select body from docs order by code)"),
            "second second second|third third third|fourth|fifth fifth fifth");
}

std::string fmt_update(const std::string& table, const std::string& title) {
  return "update " + table + " set " + title + " = " + title + " || '+' where id = 1;";
}

// The user's INSTEAD OF triggers on the view are made again after each
// change, following a renamed column or table as the plain table's AFTER
// triggers do; one that a dropped column would break stops the drop, as
// on the plain table.
TEST(AlterTransparent, TheUsersTriggersOnTheViewFollow) {
  Db db;
  const char* schema =
      "create table {t}(id integer primary key, title text, body text, note text);"
      "create table {t}_log(what);"
      "insert into {t} values (1, 'one', 'body one body one', 'n1'), (2, 'two', 'body two', "
      "'n2');";
  db.exec(on(schema, "plain") + on(schema, "docs"));
  enable_ok(db, config("docs", "body", "'[nodict]'"));
  maintain_ok(db);
  const char* trigger =
      "create trigger {t}_au {when} update of title on {t} begin insert into {t}_log values "
      "(old.title || ' > ' || new.title || ' ' || new.body); end;";
  db.exec(replaced(on(trigger, "plain"), "{when}", "after") +
          replaced(on(trigger, "docs"), "{when}", "instead of"));
  struct Step {
    const char* sql;
    const char* table_after;
    const char* title_after;
  };
  const Step steps[] = {
      {"alter table {t} add column extra integer", "{t}", "title"},
      {"alter table {t} rename column title to heading", "{t}", "heading"},
      {"alter table {t} rename column body to content", "{t}", "heading"},
      {"alter table {t} rename to {t}2", "{t}2", "heading"},
      {"alter table {t}2 drop column note", "{t}2", "heading"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sql);
    db.exec(on(s.sql, "plain"));
    alter_ok(db, std::string(s.sql).rfind("alter table {t}2", 0) == 0 ? "docs2" : "docs",
             on(s.sql, "docs"));
    const std::string plain = on(s.table_after, "plain");
    const std::string docs = on(s.table_after, "docs");
    db.exec(fmt_update(plain, s.title_after) + fmt_update(docs, s.title_after));
    EXPECT_EQ(db.rows("select what from docs_log order by rowid"),
              db.rows("select what from plain_log order by rowid"));
    EXPECT_EQ(db.rows("select * from " + docs + " order by 1"),
              db.rows("select * from " + plain + " order by 1"));
  }
  // A column the trigger uses cannot be dropped from either.
  const std::string plain_error = db.error("alter table plain2 drop column heading").message;
  EXPECT_THAT(plain_error, HasSubstr("plain_au"));
  EXPECT_THAT(db.error("select zstd_alter_transparent('docs2', 'alter table docs2 drop column "
                       "heading')")
                  .message,
              HasSubstr("the trigger `docs_au` on the view `docs2` uses it"));
}

}  // namespace
}  // namespace rowpack_test

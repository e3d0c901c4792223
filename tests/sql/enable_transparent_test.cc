/*
 * Enables compression for columns of small tables and checks what SQLite holds afterwards: schema
 * texts, stored values, settings and error messages. Enabling renames the table to a backing table
 * such as `_t_zstd` and puts a view with triggers under the old name, so a test queries the old
 * name for what an application sees and the backing table for what is stored. Tests of refusals
 * call enable and inspect its error, while enable_ok sets up the tests that need success. Texts
 * that carry the database's random tag go through untagged before they are compared with literals.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sqlite_fixture.h"

namespace rowpack_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Code SQLITE_OK when the call succeeded; `result` then holds its value.
SqlError enable(Db& db, const std::string& json, SqlValue* result = nullptr) {
  std::vector<Row> rows;
  SqlError e = db.try_run("select zstd_enable_transparent(?)", {json}, &rows);
  // Written only when a row came back, so after a call that returns none the caller's value is
  // still what it was before.
  if (result != nullptr && !rows.empty()) *result = rows[0][0];
  return e;
}

// The view names its database by a random tag; texts compare with it
// replaced by "TAG".
std::string untagged(std::string text) {
  const std::string prefix = "rowpack-db:";
  // Each hit replaces the 11 characters of the prefix and the 32 after it, 43 in all, by three.
  // The search resumes at the same place, which is fine because "TAG" cannot contain the prefix,
  // so the loop ends. Near the end of the text replace stops at the last character.
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
    text.replace(at, prefix.size() + 32, "TAG");
  }
  return text;
}

// Sorting by type and name makes the result independent of the order in which objects were
// created. Two calls can therefore be compared as a whole to show that a failed call left nothing
// behind.
std::vector<Row> schema(Db& db) {
  std::vector<Row> rows =
      db.rows("select type, name, tbl_name, sql from sqlite_master order by type, name");
  for (Row& row : rows) {
    // The index that SQLite makes for a unique constraint has a null sql, which must stay null
    // here for the comparison with SqlValue{}.
    if (row[3].type == SQLITE_TEXT) row[3].bytes = untagged(row[3].bytes);
  }
  return rows;
}

// How a multi-line statement appears as a log record: continuation lines
// are indented by the logger, and the record ends right after the text.
std::string logged(const std::string& sql) {
  std::string out = "[run] ";
  // For example "a\nb" becomes "[run] a\n    b\n". The view's text ends in a line feed and eight
  // blanks, so its record ends in twelve blanks and a line feed. The final line feed also keeps a
  // statement with more text after it from matching.
  for (char c : sql) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out + "\n";
}

// The representative table: integer primary key, a text column to compress
// and a blob column.
constexpr const char* kCreateT = "create table t(id integer primary key, c text, b blob);";

// The same four statements are checked twice: in the log as they were executed, and in
// sqlite_master as SQLite keeps them. A change to the generated SQL, even to its indentation, has
// to be made in both places.
TEST(EnableTransparent, CreatesTheSpecifiedViewAndTriggers) {
  Db db;
  db.exec(kCreateT);
  const std::string json = config("t", "c");
  StderrCapture capture;
  SqlValue result;
  SqlError e = enable(db, json, &result);
  // The tag is replaced in the log too, because the logged view statement names the database by
  // it.
  std::string log = untagged(capture.stop());
  ASSERT_EQ(e.code, SQLITE_OK) << e.message;
  EXPECT_EQ(result, text_value("Done!"));

  // The statements as executed, leading line feed and trailing blanks
  // included; SQLite keeps them from CREATE to the last token.
  const std::string view =
      "\n"
      "        create view `t` as\n"
      "            select `id`, (select cast(zstd_decompress_col(`c`, 1, `_c_dict`, true, 'TAG', "
      "'t.c', `rowid`) as text) where `_c_dict` is not null union all select `c` where `_c_dict` "
      "is null) as `c`, `b`\n"
      "            from `_t_zstd`\n"
      "        ";
  // The value goes in plain with a null dictionary id. Null is what the second branch of the
  // view's union tests, so a new row can be read at once, before any maintenance has run.
  const std::string insert =
      "\n"
      "        create trigger `t_insert_trigger`\n"
      "            instead of insert on `t`\n"
      "            for each row\n"
      "            begin\n"
      "                select 'rowpack: write begins' where 0;\n"
      "                insert into `_t_zstd`(`id`, `c`, `_c_dict`, `b`) select new.`id`, new.`c` "
      "as `c`, null as `_c_dict`, new.`b`;\n"
      "                select zstd_report_write('t', 1);\n"
      "            end;\n"
      "        ";
  // The key is matched with `is`, which also holds between two nulls; with `=` a null key would
  // match no row.
  const std::string remove =
      "\n"
      "        create trigger `t_delete_trigger`\n"
      "            instead of delete on `t`\n"
      "            for each row\n"
      "            begin\n"
      "                select 'rowpack: write begins' where 0;\n"
      "                delete from `_t_zstd` where old.`id` is `id`;\n"
      "                select zstd_report_write('t', 0);\n"
      "            end;\n"
      "        ";
  // An unchanged value keeps its stored bytes and its dictionary id; a changed one is stored plain
  // with a null id. Both case expressions have the same condition, so bytes and id cannot part.
  // The typeof test tells 1 from 1.0, which compare equal, and `collate binary` makes 'a' and 'A'
  // differ even in a nocase column. The report with 2 must precede the update, while the row that
  // already holds the new key is still there to be found.
  const std::string update =
      "\n"
      "            create trigger `t_update_trigger`\n"
      "                instead of update on `t`\n"
      "                for each row\n"
      "                begin\n"
      "                    select 'rowpack: write begins' where 0;\n"
      "                    select zstd_report_write('t', 2) where (new.`id` is not old.`id`) and "
      "exists (select 1 from `_t_zstd` where `id` is new.`id`);\n"
      "                    update `_t_zstd` set `id` = new.`id`, `c` = case when typeof(new.`c`) "
      "= typeof(old.`c`) and new.`c` = old.`c` collate binary then `c` else new.`c` end, "
      "`_c_dict` = case when typeof(new.`c`) = typeof(old.`c`) and new.`c` = old.`c` collate "
      "binary then `_c_dict` else null end, `b` = new.`b` where old.`id` is `id`;\n"
      "                    select zstd_report_write('t', 0);\n"
      "                end;\n"
      "            ";
  const std::vector<std::string> executed = {view, insert, remove, update};
  size_t at = 0;
  for (const auto& sql : executed) {
    size_t pos = log.find(logged(sql), at);
    EXPECT_NE(pos, std::string::npos) << "not logged in order: " << sql;
    // The next search starts where this statement was found, which enforces the order view,
    // insert, delete, update. A missing statement leaves the position alone, so the later ones are
    // still looked for.
    if (pos != std::string::npos) at = pos;
  }
  EXPECT_THAT(log, HasSubstr("[run] alter table `t` rename to `_t_zstd`\n"));
  // The column and the index do get created, as the schema below shows, but neither statement
  // appears in the log as a run record.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("[run] alter table `_t_zstd` add column")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("[run] create index")));

  // The list is compared as a whole, so one more object created by enabling fails the test. SQLite
  // writes the leading CREATE and the object type in capitals and keeps the rest as typed, hence
  // the mixed case. The rename put the quoted name into the table's text, and the added column
  // stands last. sqlite_sequence comes from the autoincrement keys.
  EXPECT_EQ(
      schema(db),
      (std::vector<Row>{
          {text_value("index"), text_value("_c_dict_idx"), text_value("_t_zstd"),
           text_value("CREATE INDEX `_c_dict_idx` on `_t_zstd` (`_c_dict`)")},
          {text_value("index"), text_value("sqlite_autoindex__zstd_dicts_1"),
           text_value("_zstd_dicts"), SqlValue{}},
          {text_value("table"), text_value("_t_zstd"), text_value("_t_zstd"),
           text_value("CREATE TABLE \"_t_zstd\"(id integer primary key, c text, b blob, "
                      "`_c_dict` integer default null references _zstd_dicts(id))")},
          {text_value("table"), text_value("_zstd_configs"), text_value("_zstd_configs"),
           text_value("CREATE TABLE _zstd_configs (\n"
                      "                id integer primary key autoincrement,\n"
                      "                config json not null\n"
                      "            )")},
          {text_value("table"), text_value("_zstd_dicts"), text_value("_zstd_dicts"),
           text_value("CREATE TABLE _zstd_dicts (\n"
                      "            id integer primary key autoincrement,\n"
                      "            chooser_key text unique,\n"
                      "            dict blob not null\n"
                      "        )")},
          {text_value("table"), text_value("sqlite_sequence"), text_value("sqlite_sequence"),
           text_value("CREATE TABLE sqlite_sequence(name,seq)")},
          {text_value("trigger"), text_value("_zstd_dicts_in_use"), text_value("_zstd_dicts"),
           text_value("CREATE TRIGGER _zstd_dicts_in_use before delete on _zstd_dicts\n"
                      "            begin\n"
                      "                select raise(abort, 'rowpack: this dictionary is used by "
                      "compressed values, which could never be read again without it; select "
                      "zstd_delete_unused_dicts() deletes those that nothing uses') where "
                      "zstd_dict_in_use(old.id);\n"
                      "            end")},
          {text_value("trigger"), text_value("t_delete_trigger"), text_value("t"),
           text_value("CREATE TRIGGER `t_delete_trigger`\n"
                      "            instead of delete on `t`\n"
                      "            for each row\n"
                      "            begin\n"
                      "                select 'rowpack: write begins' where 0;\n"
                      "                delete from `_t_zstd` where old.`id` is `id`;\n"
                      "                select zstd_report_write('t', 0);\n"
                      "            end")},
          {text_value("trigger"), text_value("t_insert_trigger"), text_value("t"),
           text_value("CREATE TRIGGER `t_insert_trigger`\n"
                      "            instead of insert on `t`\n"
                      "            for each row\n"
                      "            begin\n"
                      "                select 'rowpack: write begins' where 0;\n"
                      "                insert into `_t_zstd`(`id`, `c`, `_c_dict`, `b`) "
                      "select new.`id`, new.`c` as `c`, null as `_c_dict`, new.`b`;\n"
                      "                select zstd_report_write('t', 1);\n"
                      "            end")},
          {text_value("trigger"), text_value("t_update_trigger"), text_value("t"),
           text_value("CREATE TRIGGER `t_update_trigger`\n"
                      "                instead of update on `t`\n"
                      "                for each row\n"
                      "                begin\n"
                      "                    select 'rowpack: write begins' where 0;\n"
                      "                    select zstd_report_write('t', 2) where (new.`id` "
                      "is not old.`id`) and exists (select 1 from `_t_zstd` where `id` is "
                      "new.`id`);\n"
                      "                    update `_t_zstd` set `id` = new.`id`, `c` = case "
                      "when typeof(new.`c`) = typeof(old.`c`) and new.`c` = old.`c` collate "
                      "binary then `c` else new.`c` end, `_c_dict` = case when "
                      "typeof(new.`c`) = typeof(old.`c`) and new.`c` = old.`c` collate binary "
                      "then `_c_dict` else null end, `b` = new.`b` where old.`id` is `id`;\n"
                      "                    select zstd_report_write('t', 0);\n"
                      "                end")},
          {text_value("view"), text_value("t"), text_value("t"),
           text_value("CREATE VIEW `t` as\n"
                      "            select `id`, (select cast(zstd_decompress_col(`c`, 1, "
                      "`_c_dict`, true, 'TAG', 't.c', `rowid`) as text) where `_c_dict` is "
                      "not null union all select `c` where `_c_dict` is null) as `c`, `b`\n"
                      "            from `_t_zstd`")},
      }));
  // The settings keep the configuration text exactly as it was passed when its names already have
  // the schema's spelling.
  EXPECT_EQ(db.rows("select id, config from _zstd_configs"),
            (std::vector<Row>{{int_value(1), text_value(json)}}));
  EXPECT_EQ(db.integer("select count(*) from t"), 0);
}

// The row is inserted before the first call, so it passes through both calls while still
// uncompressed, and must read back unchanged at the end.
TEST(EnableTransparent, SecondColumnOfTheSameTableRecreatesViewAndTriggers) {
  Db db;
  db.exec(kCreateT);
  db.exec("insert into t values (1, 'one', x'0102');");
  enable_ok(db, config("t", "c"));
  StderrCapture capture;
  enable_ok(db, config("t", "b"));
  std::string log = capture.stop();
  EXPECT_THAT(log, HasSubstr("already compressed columns=[\"c\"]"));
  EXPECT_THAT(log, HasSubstr("dict_id columns=[\"_c_dict\"]"));
  EXPECT_THAT(log, HasSubstr("[run] drop view `t`\n"));
  // The backing table exists from the first call. The second one drops the view and builds it anew
  // over both columns, and must not rename again.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("rename to")));

  // The text column needs the cast and the union, the blob column neither: zstd_decompress_col is
  // called for its plain rows too, with a null dictionary id, and has to hand those values back as
  // they are. Reading x'0102' below depends on that.
  EXPECT_EQ(untagged(db.text("select sql from sqlite_master where name = 't'")),
            "CREATE VIEW `t` as\n"
            "            select `id`, (select cast(zstd_decompress_col(`c`, 1, `_c_dict`, true, "
            "'TAG', 't.c', `rowid`) as text) where `_c_dict` is not null union all select `c` "
            "where `_c_dict` is null) as `c`, zstd_decompress_col(`b`, 0, `_b_dict`, true, 'TAG', "
            "'t.b', `rowid`) as `b`\n"
            "            from `_t_zstd`");
  // Each dictionary-id column follows its value column here, although in the table both stand at
  // the end. The trigger names its columns, so the two orders need not agree.
  EXPECT_THAT(db.text("select sql from sqlite_master where name = 't_insert_trigger'"),
              HasSubstr("insert into `_t_zstd`(`id`, `c`, `_c_dict`, `b`, `_b_dict`) select "
                        "new.`id`, new.`c` as `c`, null as `_c_dict`, new.`b` as `b`, null as "
                        "`_b_dict`;\n"));
  EXPECT_THAT(db.text("select sql from sqlite_master where name = 't_update_trigger'"),
              HasSubstr("`b` = case when typeof(new.`b`) = typeof(old.`b`) and new.`b` = old.`b` "
                        "collate binary then `b` else new.`b` end, `_b_dict` = case when"));
  // The view's triggers are replaced rather than doubled, and the guard on the dictionaries, which
  // is shared by all columns, is there once.
  EXPECT_EQ(db.rows("select name, tbl_name from sqlite_master where type = 'trigger' order by "
                    "name"),
            (std::vector<Row>{{text_value("_zstd_dicts_in_use"), text_value("_zstd_dicts")},
                              {text_value("t_delete_trigger"), text_value("t")},
                              {text_value("t_insert_trigger"), text_value("t")},
                              {text_value("t_update_trigger"), text_value("t")}}));
  EXPECT_EQ(db.rows("select name from pragma_table_info('_t_zstd')"),
            (std::vector<Row>{{text_value("id")},
                              {text_value("c")},
                              {text_value("b")},
                              {text_value("_c_dict")},
                              {text_value("_b_dict")}}));
  EXPECT_EQ(db.rows("select name from sqlite_master where type = 'index' and tbl_name = "
                    "'_t_zstd' order by name"),
            (std::vector<Row>{{text_value("_b_dict_idx")}, {text_value("_c_dict_idx")}}));
  EXPECT_EQ(db.rows("select * from t"),
            (std::vector<Row>{{int_value(1), text_value("one"), blob_value("\x01\x02")}}));
  EXPECT_EQ(db.integer("select count(*) from _zstd_configs"), 2);
}

// Column v is integer, which is refused while the view's select is being built. The view nv also
// names the table, so a rename that was not undone could show in its text as well as in the
// table's.
TEST(EnableTransparent, FailureLeavesSchemaDataAndSettingsAsBefore) {
  Db db;
  db.exec(
      "create table n(id integer primary key, v INTEGER, w text);"
      "insert into n values (1, 5, 'x');"
      "create view nv as select w from n;");
  const auto before = schema(db);
  const auto data = db.rows("select * from n");

  SqlError e = enable(db, config("n", "v"));
  EXPECT_NE(e.code, SQLITE_OK);
  EXPECT_EQ(e.message,
            "could not construct select in view\n\nCaused by:\n    the to-compress column has "
            "type INTEGER which has affinity Integer, but affinity must be text or blob. See "
            "https://www.sqlite.org/datatype3.html#determination_of_column_affinity");
  EXPECT_EQ(schema(db), before);
  EXPECT_EQ(db.rows("select * from n"), data);
  // Autocommit is off while a transaction is open, so a nonzero value shows that the failed call
  // ended its own.
  EXPECT_NE(sqlite3_get_autocommit(db.get()), 0) << "transaction left open";
  // A rollback does not restore connection settings, so an unchanged schema says nothing about
  // them and they need a check of their own.
  EXPECT_EQ(db.integer("pragma foreign_keys"), 0);
  EXPECT_EQ(db.integer("pragma legacy_alter_table"), 0);
}

constexpr const char* kChooserInvalid =
    "Dict chooser expression does not seem to be valid. Make sure you return a string and get "
    "your escaping right: If you want an sqlite string inside a json string inside a sqlite "
    "string you need to do '{\"foo\": \"''bar''\"}'";

// Builds the full message for a chooser refused on docs; the backing table's name is fixed in it,
// so it does not fit other tables. Two causes are numbered from 0, whereas a single cause, as in
// the integer column's message, has no number. The statement's second line is indented by seven
// blanks to line up with the text after "0: ".
std::string chooser_failure(const std::string& chooser, const std::string& cause) {
  return std::string(kChooserInvalid) +
         "\n\nCaused by:\n    0: Tried to execute:\n       select (" + chooser +
         ") as dict_chooser from `_docs_zstd` limit 1\n    1: " + cause;
}

TEST(EnableTransparent, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::string setup;
    std::string first;  // configuration enabled successfully beforehand
    std::string json;
    std::string message;
    bool prefix = false;  // the cause comes from another component's wording
  };
  const std::string index_tail =
      " - used as part of index (this could probably be supported, but currently isn't)";
  // Choosers that fail to prepare, or that have a parameter, are refused on an empty table. The
  // two whose result is at fault need a row first: x'00' is found to be a blob once it is read,
  // and with n = 2 the expression n || 'x' gives '2x', which is not JSON. In the last case the
  // setup leaves a transaction open, so the call cannot begin one.
  const std::vector<Case> cases = {
      {"already enabled", "", config("docs", "body"), config("docs", "body"),
       "Column body is already enabled for compression."},
      {"no primary key", "create table np(a text, b text);", "", config("np", "b"),
       "Table np does not have a primary key, rowpack only works on tables with primary keys, "
       "since rowids can change on VACUUM."},
      {"missing column", "", "", config("docs", "nope"), "Column nope does not exist in docs"},
      {"primary-key column", "create table cp(a text, b text, v text, primary key (a, b));", "",
       config("cp", "b"),
       "Can't compress column b since it is part of primary key (this could probably be "
       "supported, but currently isn't)"},
      {"indexed column", "create index docs_body on docs(body);", "", config("docs", "body"),
       "Can't compress column(s): body (docs_body)" + index_tail},
      {"unique column", "create table u(id integer primary key, body text unique);", "",
       config("u", "body"), "Can't compress column(s): body (sqlite_autoindex_u_1)" + index_tail},
      {"chooser blob", "insert into docs values (1, 'x', 2);", "", config("docs", "body", "x'00'"),
       chooser_failure("x'00'", "Invalid column type Blob at index: 0, name: dict_chooser")},
      {"chooser with a parameter, even on an empty table", "", "", config("docs", "body", "?"),
       chooser_failure("?", "Wrong number of parameters passed to query. Got 0, needed 1")},
      // It reads as SQL: no advice on escaping, the row's failure itself.
      {"chooser that fails on the first row", "insert into docs values (1, 'x', 2);", "",
       config("docs", "body", "json_extract(n || 'x', '$.a')"),
       "Dict chooser expression fails on the table's first row\n\nCaused by:\n    0: Tried to "
       "execute:\n       select (json_extract(n || 'x', '$.a')) as dict_chooser from "
       "`_docs_zstd` limit 1\n    1: malformed JSON",
       true},
      {"chooser that does not prepare", "", "", config("docs", "body", "nosuchcol"),
       chooser_failure("nosuchcol",
                       "no such column: nosuchcol in select (nosuchcol) as "
                       "dict_chooser from `_docs_zstd` limit 1 at offset 8"),
       true},
      // Maintenance evaluates the chooser on the backing table, where the
      // table's own name no longer exists.
      {"chooser that names the table", "", "", config("docs", "body", "docs.n"),
       chooser_failure("docs.n",
                       "no such column: docs.n in select (docs.n) as "
                       "dict_chooser from `_docs_zstd` limit 1 at offset 8"),
       true},
      {"configuration that does not parse", "", "", "{\"table\": \"docs\"}",
       "parsing json config '{\"table\": \"docs\"}'\n\nCaused by:\n    missing field `column`",
       true},
      {"inside the caller's transaction", "begin;", "", config("docs", "body"),
       "Could not start transaction\n\nCaused by:\n    0: cannot start a transaction within a "
       "transaction\n    1: Error code 1: SQL logic error"},
  };
  // Each case has a database of its own, since some of them leave an index, an earlier enabling or
  // an open transaction behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    db.exec("create table docs(id integer primary key, body text, n integer);" + c.setup);
    if (!c.first.empty()) enable_ok(db, c.first);
    // Taken after the setup and the earlier enabling, so that what those created counts as the
    // state to be kept.
    const auto before = schema(db);
    // The settings are read only in cases that enabled something first; querying a table that does
    // not exist would fail the case for the wrong reason.
    const auto configs =
        c.first.empty() ? std::vector<Row>{} : db.rows("select * from _zstd_configs");
    SqlError e = enable(db, c.json);
    EXPECT_NE(e.code, SQLITE_OK);
    if (c.prefix) {
      // Wording that comes from SQLite or from the JSON parser may go on after the part given
      // here, so just the beginning is compared. The other messages must match to the last
      // character.
      EXPECT_THAT(e.message, StartsWith(c.message));
    } else {
      EXPECT_EQ(e.message, c.message);
    }
    EXPECT_EQ(schema(db), before);
    if (!c.first.empty()) EXPECT_EQ(db.rows("select * from _zstd_configs"), configs);
  }
}

// SQLite matches names without regard to ASCII case: a table and column
// named in another case are the schema's, and every later call finds them
// under either spelling.
TEST(EnableTransparent, NamesInAnotherCaseAreTheSchemasNames) {
  Db db;
  db.exec(
      "create table Docs(id integer primary key, Body text);"
      "insert into Docs values (1, 'one one one'), (2, 'two two two');");
  // LIKE ignores ASCII case, so this finds the object under any spelling, and the selected name
  // shows which one it has. Run again after disabling, it must return the table as `Docs` once
  // more.
  const std::string table_sql = "select name, type from sqlite_master where name like 'docs'";
  const auto table_before = db.rows(table_sql);
  enable_ok(db, config("docs", "body", "'[nodict]'"));
  // The call was given docs and body; the settings hold the schema's spelling instead.
  EXPECT_EQ(db.text("select json_extract(config, '$.table') || '.' || json_extract(config, "
                    "'$.column') from _zstd_configs"),
            "Docs.Body");
  // These comparisons do respect case, so the count of 3 (backing table, index and view) shows
  // that the derived names were built from the schema's spelling.
  EXPECT_EQ(db.integer("select count(*) from sqlite_master where name in ('_Docs_zstd', "
                       "'_Body_dict_idx') or (type = 'view' and name = 'Docs')"),
            3);
  EXPECT_EQ(db.integer("select zstd_incremental_maintenance(null, 1)"), 0);
  // Both rows have a dictionary id after maintenance, so the read below goes through decompression
  // and not through the view's branch for plain values.
  EXPECT_EQ(db.integer("select count(*) from _Docs_zstd where _Body_dict is not null"), 2);
  EXPECT_EQ(db.rows("select * from docs order by id"),
            (std::vector<Row>{{int_value(1), text_value("one one one")},
                              {int_value(2), text_value("two two two")}}));
  EXPECT_EQ(db.text("select zstd_refresh_transparent('DOCS')"), "Done!");
  EXPECT_EQ(db.text("select zstd_disable_transparent('docs', 'BODY')"), "Done!");
  EXPECT_EQ(db.rows(table_sql), table_before);
  // Nothing derived from either name may remain, in whatever case: not the backing table, the
  // index or a trigger. The table itself is the one match that is left out.
  EXPECT_EQ(db.integer("select count(*) from sqlite_master where (name like '%docs%' or name "
                       "like '%body%') and name <> 'Docs'"),
            0);
  // Both texts contain an o. The pattern finds them because disabling has put the plain text back
  // into the table.
  EXPECT_EQ(db.integer("select count(*) from Docs where Body like '%o%'"), 2);
}

// A number names its group by its text and NULL leaves a row out, so
// neither is refused on the first row.
TEST(EnableTransparent, ChoosersOfNumbersAndNullAreAccepted) {
  // n is null in row 1, and so are n + 1 and n / 4.0. In row 2 the three choosers give 2, 3 and
  // 0.5, an integer twice and a real once.
  for (const char* chooser : {"n", "n + 1", "n / 4.0"}) {
    Db db;
    db.exec(
        "create table docs(id integer primary key, body text, n integer);"
        "insert into docs values (1, 'x', null), (2, 'y', 2);");
    enable_ok(db, config("docs", "body", chooser));
  }
}

// Without a row the chooser's query returns nothing whose type could be judged. It is still
// prepared, which is why an unknown column is refused even on an empty table.
TEST(EnableTransparent, ChooserIsOnlyTestedWhenTheTableHasARow) {
  Db db;
  db.exec("create table docs(id integer primary key, body text, n integer);");
  enable_ok(db, config("docs", "body", "n"));
}

TEST(EnableTransparent, ViewReadsAndWritesLikeTheTable) {
  Db db;
  db.exec(
      "create table d(id integer primary key, body text, n integer default 7, data blob);"
      "insert into d values (1, 'before', 1, x'aa');");
  enable_ok(db, config("d", "body"));

  // A left-out column gets null, not its default; the key still gets a rowid.
  db.exec("insert into d(body) values ('after');");
  EXPECT_EQ(
      db.rows("select id, body, n, data from d order by id"),
      (std::vector<Row>{{int_value(1), text_value("before"), int_value(1), blob_value("\xaa")},
                        {int_value(2), text_value("after"), SqlValue{}, SqlValue{}}}));
  // Enabling compresses nothing by itself. The earlier row gets its null id from the new column's
  // default, the later one from the insert trigger.
  EXPECT_EQ(db.rows("select id, body, _body_dict from _d_zstd order by id"),
            (std::vector<Row>{{int_value(1), text_value("before"), SqlValue{}},
                              {int_value(2), text_value("after"), SqlValue{}}}));

  // Writing the compressed column stores the value plain and marks it pending,
  // also when the old value was compressed.
  db.exec(
      "update _d_zstd set body = zstd_compress_col(body, 3, -1, 1), _body_dict = -1 "
      "where id = 2;");
  // The row is now stored as compressed bytes under id -1, so this read takes the view's
  // decompressing branch.
  EXPECT_EQ(db.text("select body from d where id = 2"), "after");
  // The id has to become null together with the new value. If -1 stayed, the view would try to
  // decompress the plain text 'changed'.
  db.exec("update d set body = 'changed' where id = 2;");
  EXPECT_EQ(db.rows("select body, _body_dict from _d_zstd where id = 2"),
            (std::vector<Row>{{text_value("changed"), SqlValue{}}}));

  // The first statement moves the row to a free key and the second finds it there. Neither touches
  // body, which must come through both as 'before'.
  db.exec(
      "update d set id = 10 where id = 1;"
      "update d set n = 5, data = x'bb' where id = 10;");
  EXPECT_EQ(
      db.rows("select id, body, n, data from d order by id"),
      (std::vector<Row>{{int_value(2), text_value("changed"), SqlValue{}, SqlValue{}},
                        {int_value(10), text_value("before"), int_value(5), blob_value("\xbb")}}));
  db.exec("delete from d where id = 2;");
  EXPECT_EQ(db.rows("select id from _d_zstd"), (std::vector<Row>{{int_value(10)}}));
}

// The rows overlap in each key column. Matching on a alone would also delete ('x', 1), and
// matching on b alone would also change 'v1' to 'w', so the result holds only when both columns
// are compared.
TEST(EnableTransparent, CompositeKeyRowsAreMatchedOnEveryKeyColumn) {
  Db db;
  db.exec(
      "create table ck(a text, b integer, v text, primary key (a, b));"
      "insert into ck values ('x', 1, 'v1'), ('x', 2, 'v2'), ('y', 1, 'v3');");
  enable_ok(db, config("ck", "v"));
  db.exec(
      "delete from ck where a = 'x' and b = 2;"
      "update ck set v = 'w' where a = 'y' and b = 1;");
  EXPECT_EQ(db.rows("select a, b, v from _ck_zstd order by a, b"),
            (std::vector<Row>{{text_value("x"), int_value(1), text_value("v1")},
                              {text_value("y"), int_value(1), text_value("w")}}));
}

// The generated SQL quotes names with backticks and also passes the table and column name as a
// string literal, so a backtick and an apostrophe in a name each have to be escaped in their own
// place. The test quotes with double quotes instead, and so does not rely on the quoting it
// checks.
TEST(EnableTransparent, NamesWithBackticksQuotesAndSpaces) {
  Db db;
  db.exec(
      "create table \"we\"\"ird `t'able\" (\"i d\" integer primary key, \"bo`dy x\" text, "
      "other text);");
  enable_ok(db, config("we\"ird `t'able", "bo`dy x"));
  const std::string view = "\"we\"\"ird `t'able\"";
  // The three statements run the insert, update and delete triggers in turn. The new rows get the
  // keys 1 and 2, which the later two statements rely on.
  db.exec("insert into " + view +
          " (\"bo`dy x\", other) values ('hello', 'o1'), ('bye', 'o2');"
          "update " +
          view +
          " set \"bo`dy x\" = 'hi' where \"i d\" = 1;"
          "delete from " +
          view + " where \"i d\" = 2;");
  EXPECT_EQ(db.rows("select * from " + view),
            (std::vector<Row>{{int_value(1), text_value("hi"), text_value("o1")}}));
  EXPECT_EQ(db.rows("select name from sqlite_master where type = 'trigger' order by name"),
            (std::vector<Row>{{text_value("_zstd_dicts_in_use")},
                              {text_value("we\"ird `t'able_delete_trigger")},
                              {text_value("we\"ird `t'able_insert_trigger")},
                              {text_value("we\"ird `t'able_update_trigger")}}));
  // The prefix and suffix are joined to the bare name before it is quoted, so the backtick stays
  // single in the stored name and only the double quote is doubled here.
  EXPECT_EQ(db.rows("select \"bo`dy x\", \"_bo`dy x_dict\" from \"_we\"\"ird `t'able_zstd\""),
            (std::vector<Row>{{text_value("hi"), SqlValue{}}}));
}

TEST(EnableTransparent, ValuesReadBackIdenticalPlainAndCompressedByHand) {
  Db db;
  const std::string long_text(300, 'q');
  db.exec("create table r(id integer primary key, body text, raw blob);");
  // Row 1 is written before enabling and row 2 through the view. The blobs are built with an
  // explicit length because a C string would end at the zero byte: "\x00\xff" would come out
  // empty.
  db.rows("insert into r values (1, ?, ?)",
          {std::string("before \xc3\xa9 ") + long_text, BlobParam{std::string("\x00\xff", 2)}});
  enable_ok(db, config("r", "body"));
  enable_ok(db, config("r", "raw"));
  db.rows("insert into r values (2, ?, ?)", {std::string("after \xe2\x9c\x93 ") + long_text,
                                             BlobParam{std::string("\x01\x00\x02", 3)}});
  const std::vector<Row> written = {{int_value(1), text_value("before \xc3\xa9 " + long_text),
                                     blob_value(std::string("\x00\xff", 2))},
                                    {int_value(2), text_value("after \xe2\x9c\x93 " + long_text),
                                     blob_value(std::string("\x01\x00\x02", 3))}};
  EXPECT_EQ(db.rows("select id, body, raw from r order by id"), written);

  // Row 1 without a dictionary, row 2 with a stored one (raw-content
  // dictionary bytes), both in the compact form that maintenance writes.
  db.exec(
      "insert into _zstd_dicts (chooser_key, dict) values ('k', cast('after qqqq before' as "
      "blob));");
  const int64_t dict = db.integer("select id from _zstd_dicts where chooser_key = 'k'");
  // The dictionary id is bound once and used both for compressing and for the id column. The view
  // decompresses with the id it finds there, so a different one would make the value unreadable.
  db.rows(
      "update _r_zstd set body = zstd_compress_col(body, 3, ?1, 1), _body_dict = ?1, "
      "raw = zstd_compress_col(raw, 3, ?1, 1), _raw_dict = ?1 where id = ?2",
      {int64_t{-1}, int64_t{1}});
  db.rows(
      "update _r_zstd set body = zstd_compress_col(body, 3, ?1, 1), _body_dict = ?1, "
      "raw = zstd_compress_col(raw, 3, ?1, 1), _raw_dict = ?1 where id = ?2",
      {dict, int64_t{2}});
  // Shows that the updates really compressed both texts: each is over 300 bytes of mostly one
  // letter. Without this check the comparison below would also hold for values that were still
  // plain.
  EXPECT_EQ(db.integer("select count(*) from _r_zstd where typeof(body) = 'blob' and "
                       "length(body) < 100"),
            2);
  EXPECT_EQ(db.rows("select id, body, raw from r order by id"), written);
}

// Other views and triggers of the user's schema keep naming the table, so
// they read decompressed values through the new view, and foreign keys that
// reference the table follow its rows to the backing table; the connection's
// settings stay as the caller had them.
class RenameKeepsUserSchema : public testing::TestWithParam<std::tuple<int, int>> {};

// SQLite's rename rewrites the table's name inside views and triggers unless legacy_alter_table is
// on, and with that on it follows foreign keys only while foreign_keys is on. Here the views and
// the trigger must stay and the foreign key must follow, so the call cannot simply rename under
// the caller's settings. Each of the four combinations is tried.
TEST_P(RenameKeepsUserSchema, ViewsTriggersAndForeignKeysKeepWorking) {
  const auto [foreign_keys, legacy_alter] = GetParam();
  Db db;
  db.exec(
      "create table docs(id integer primary key, body text);"
      "create table child(id integer primary key, doc_id integer references docs(id));"
      "create table audit(body);"
      "create view v as select body from docs;"
      "create view v_all as select * from docs;"
      "create trigger child_audit after insert on child begin "
      "insert into audit select body from docs where id = new.doc_id; end;"
      "insert into docs values (1, 'first body');");
  db.exec("pragma foreign_keys=" + std::to_string(foreign_keys) +
          "; pragma legacy_alter_table=" + std::to_string(legacy_alter) + ";");
  const std::string user_objects =
      "select name, sql from sqlite_master where name in ('v', 'v_all', 'child_audit') order by "
      "name";
  const auto before = db.rows(user_objects);

  enable_ok(db, config("docs", "body"));
  EXPECT_EQ(db.integer("pragma foreign_keys"), foreign_keys);
  EXPECT_EQ(db.integer("pragma legacy_alter_table"), legacy_alter);
  EXPECT_EQ(db.rows(user_objects), before);
  // A reference that still named docs would now point to a view, which cannot be the parent of a
  // foreign key, and the inserts into child below would fail.
  EXPECT_THAT(db.text("select sql from sqlite_master where name = 'child'"),
              HasSubstr("references \"_docs_zstd\"(id)"));

  // Compressed now, so that the old views return the right text only if they read through the new
  // view and not from the backing table.
  db.exec("update _docs_zstd set body = zstd_compress_col(body, 3, -1, 1), _body_dict = -1;");
  // The `select *` is resolved against the new view, which must show the two original columns
  // without the dictionary id.
  EXPECT_EQ(db.rows("select * from v_all"),
            (std::vector<Row>{{int_value(1), text_value("first body")}}));
  EXPECT_EQ(db.text("select body from v"), "first body");

  // The docs row comes first because child row 2 refers to it and the constraint is enforced from
  // here on. Each child row also fires child_audit, which copies the body it reads through the
  // view; row 1's is stored compressed.
  db.exec(
      "pragma foreign_keys=ON;"
      "insert into docs(id, body) values (2, 'second');"
      "insert into child values (1, 1), (2, 2);");
  EXPECT_EQ(db.rows("select body from audit order by body"),
            (std::vector<Row>{{text_value("first body")}, {text_value("second")}}));
  SqlError e = db.error("insert into child values (3, 99)");
  EXPECT_EQ(e.message, "FOREIGN KEY constraint failed");
  EXPECT_TRUE(db.rows("pragma foreign_key_check").empty());
}

INSTANTIATE_TEST_SUITE_P(CallerSettings, RenameKeepsUserSchema,
                         testing::Combine(testing::Values(0, 1), testing::Values(0, 1)),
                         [](const auto& info) {
                           // Gives names such as foreign_keys0_legacy_alter1. They must be unique
                           // and consist of letters, digits and underscores.
                           return "foreign_keys" + std::to_string(std::get<0>(info.param)) +
                                  "_legacy_alter" + std::to_string(std::get<1>(info.param));
                         });

// An index name is unique in the whole database, not per table, so the second body column cannot
// have `_body_dict_idx` as well. Its index takes the table's name in addition, while the first
// keeps the short one.
TEST(EnableTransparent, SameColumnNameInTwoTablesGetsTwoIndexes) {
  Db db;
  db.exec(
      "create table docs(id integer primary key, body text);"
      "create table notes(id integer primary key, body text);");
  enable_ok(db, config("docs", "body"));
  enable_ok(db, config("notes", "body"));
  EXPECT_EQ(db.rows("select name, tbl_name, sql from sqlite_master where type = 'index' and "
                    "name like '%dict_idx' order by name"),
            (std::vector<Row>{
                {text_value("_body_dict_idx"), text_value("_docs_zstd"),
                 text_value("CREATE INDEX `_body_dict_idx` on `_docs_zstd` (`_body_dict`)")},
                {text_value("_notes_body_dict_idx"), text_value("_notes_zstd"),
                 text_value("CREATE INDEX `_notes_body_dict_idx` on `_notes_zstd` "
                            "(`_body_dict`)")}}));
  db.exec("insert into docs(body) values ('d'); insert into notes(body) values ('n');");
  EXPECT_EQ(db.text("select body from docs"), "d");
  EXPECT_EQ(db.text("select body from notes"), "n");
}

// What the README says about writing through the view.
TEST(EnableTransparent, ViewLimitsAsDocumented) {
  Db db;
  db.exec(
      "create table docs(id integer primary key, body text);"
      "create table other(x integer primary key);");
  enable_ok(db, config("docs", "body"));
  // The row in other sets the last rowid to 41, so a stale value would be noticed. SQLite by
  // itself restores the rowid when an INSTEAD OF trigger ends and does not count rows written
  // through one; the 2 and 2 expected below therefore depend on zstd_report_write in the triggers.
  db.exec(
      "insert into other values (41);"
      "insert into docs(body) values ('a'), ('b');");
  // The counts and ids of a plain table (see WriteReports for the cases).
  EXPECT_EQ(db.rows("select changes(), last_insert_rowid()"),
            (std::vector<Row>{{int_value(2), int_value(2)}}));
  db.exec("update docs set body = 'z';");
  EXPECT_EQ(db.integer("select changes()"), 2);

  EXPECT_EQ(db.error("insert into docs(id, body) values (1, 'q') on conflict(id) do update set "
                     "body = excluded.body")
                .message,
            "cannot UPSERT a view");
  // The trigger's insert is what violates the constraint, so the message names the backing table
  // and not the view the statement was written for.
  EXPECT_EQ(db.error("insert into docs(id, body) values (1, 'q')").message,
            "UNIQUE constraint failed: _docs_zstd.id");
  // The conflict clause of the outer statement also governs the insert inside the trigger, so the
  // old row 1 is replaced where the plain insert above failed.
  db.exec("insert or replace into docs(id, body) values (1, 'replaced');");
  EXPECT_EQ(
      db.rows("select id, body from docs order by id"),
      (std::vector<Row>{{int_value(1), text_value("replaced")}, {int_value(2), text_value("z")}}));
}

}  // namespace
}  // namespace rowpack_test

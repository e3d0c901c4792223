// The view of an enabled table must answer like the plain table it replaced.
// Every scenario creates two tables from one template in one database, a
// plain one and one enabled for transparent compression, runs the same
// statements on both and compares what queries see, value by value with its
// storage class, after every step: before maintenance (values pending) and
// after it (values compressed).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../scratch_dir.h"
#include "sqlite_fixture.h"

namespace rowpack_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kPlain = "plain_docs";
constexpr const char* kEnabled = "docs";
constexpr const char* kBacking = "_docs_zstd";

bool value_less(const SqlValue& a, const SqlValue& b) {
  return std::tie(a.type, a.integer, a.real, a.bytes) <
         std::tie(b.type, b.integer, b.real, b.bytes);
}

std::vector<Row> sorted(std::vector<Row> rows) {
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), value_less);
  });
  return rows;
}

// Empty when the results are equal; otherwise the first row that differs,
// which reads better than two dumps of a few hundred rows.
std::string first_difference(const std::vector<Row>& got, const std::vector<Row>& want) {
  for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
    if (got[i] == want[i]) continue;
    std::ostringstream out;
    out << "row " << i + 1 << " of " << want.size() << ":\n    got ";
    for (const auto& v : got[i]) out << v << " ";
    out << "\n    want ";
    for (const auto& v : want[i]) out << v << " ";
    return out.str();
  }
  if (got.size() == want.size()) return "";
  return std::to_string(got.size()) + " rows, wanted " + std::to_string(want.size());
}

struct Answer {
  std::string error;  // empty when the query ran
  std::vector<Row> rows;
};

Answer ask(Db& db, const std::string& sql) {
  Answer a;
  SqlError e = db.try_run(sql, {}, &a.rows);
  if (e.code != SQLITE_OK)
    a.error = e.message.empty() ? "error " + std::to_string(e.code) : e.message;
  return a;
}

struct Step {
  enum class Kind {
    Both,      // runs on both tables, with the same outcome
    Maintain,  // maintenance, which must finish its work
    Refused,   // runs on the view only and must fail with `error`
  };
  Kind kind;
  std::string sql;
  std::string error;
};
Step both(std::string sql) { return {Step::Kind::Both, std::move(sql), {}}; }
Step maintain() { return {Step::Kind::Maintain, {}, {}}; }
Step refused(std::string sql, std::string error) {
  return {Step::Kind::Refused, std::move(sql), std::move(error)};
}

struct Scenario {
  std::string name;
  std::string create;                // CREATE TABLE (and more) with {t} for the table name
  std::vector<std::string> columns;  // compressed, in the order they are enabled
  std::string setup;                 // written to both tables before enabling
  std::vector<Step> steps;           // after enabling; one more maintenance follows
  std::vector<std::string> queries;  // compared besides the whole table
  std::string whole = "*";           // columns of the whole-table comparison
  std::string chooser = "'[nodict]'";
  std::string extra;       // more configuration members
  bool trains = false;     // the group gets a trained dictionary
  std::string kept = "0";  // the rows maintenance must leave as stored
};

// Compares every query of the scenario on both tables; the whole-table
// comparison ignores row order, the scenario's own queries do not. False
// when they differ.
bool compare(Db& db, const Scenario& s, const std::string& when) {
  bool same = true;
  std::vector<std::pair<std::string, bool>> queries = {{"select " + s.whole + " from {t}", true}};
  for (const auto& q : s.queries) queries.emplace_back(q, false);
  for (const auto& [query, unordered] : queries) {
    Answer plain = ask(db, on(query, kPlain));
    Answer view = ask(db, on(query, kEnabled));
    if (unordered) {
      plain.rows = sorted(std::move(plain.rows));
      view.rows = sorted(std::move(view.rows));
    }
    // Errors name the table they came from, so only their presence is compared.
    const bool same_outcome = view.error.empty() == plain.error.empty();
    EXPECT_TRUE(same_outcome) << when << "\n  query: " << on(query, kEnabled)
                              << "\n  plain table: " << plain.error << "\n  view: " << view.error;
    const std::string difference = first_difference(view.rows, plain.rows);
    EXPECT_EQ(difference, "") << when << "\n  query: " << on(query, kEnabled);
    same = same && same_outcome && difference.empty();
  }
  return same;
}

// The storage class that maintenance compresses in a column of that declared
// type: the view gives text back for text affinity and blobs otherwise.
std::string compressible_class(Db& db, const std::string& column) {
  std::string type = db.text("select upper(type) from pragma_table_info(?) where name = ?",
                             {std::string(kPlain), column});
  for (const char* t : {"CHAR", "CLOB", "TEXT"}) {
    if (type.find(t) != std::string::npos) return "text";
  }
  return "blob";
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

void run(const Scenario& s) {
  SCOPED_TRACE(s.name);
  Db db;
  db.exec(on(s.create, kPlain) + ";" + on(s.create, kEnabled) + ";");
  db.exec(on(s.setup, kPlain) + ";" + on(s.setup, kEnabled) + ";");
  for (const auto& column : s.columns) {
    enable_ok(db, config(kEnabled, column, s.chooser, s.extra));
    if (testing::Test::HasFatalFailure()) return;
  }
  // Once the tables differ, every later comparison would report the same
  // difference again: the first one is what needs mending.
  if (!compare(db, s, "after enabling")) return;

  for (size_t i = 0; i < s.steps.size(); ++i) {
    const Step& step = s.steps[i];
    const std::string when = "after step " + std::to_string(i + 1) + ": " +
                             (step.kind == Step::Kind::Maintain ? "maintenance" : step.sql);
    switch (step.kind) {
      case Step::Kind::Both: {
        // What a client reads back after each statement counts too.
        SqlError plain = db.try_run(on(step.sql, kPlain));
        const std::pair plain_reports{sqlite3_changes64(db.get()),
                                      sqlite3_last_insert_rowid(db.get())};
        SqlError view = db.try_run(on(step.sql, kEnabled));
        const std::pair view_reports{sqlite3_changes64(db.get()),
                                     sqlite3_last_insert_rowid(db.get())};
        const bool same_outcome = (view.code == SQLITE_OK) == (plain.code == SQLITE_OK);
        EXPECT_TRUE(same_outcome) << when << "\n  plain table: " << plain.message
                                  << "\n  view: " << view.message;
        if (!same_outcome) return;
        if (plain.code == SQLITE_OK) {
          EXPECT_EQ(view_reports, plain_reports) << when << " (changes, last insert rowid)";
        }
        break;
      }
      case Step::Kind::Maintain: maintain_ok(db); break;
      case Step::Kind::Refused: {
        SqlError view = db.try_run(on(step.sql, kEnabled));
        EXPECT_NE(view.code, SQLITE_OK) << when << ": the view accepted it";
        EXPECT_THAT(view.message, HasSubstr(step.error)) << when;
        break;
      }
    }
    // A refused statement must leave the view as the untouched plain table.
    if (!compare(db, s, when)) return;
  }

  maintain_ok(db);
  if (!compare(db, s, "after the final maintenance")) return;
  auto backing_rows = [&db](const std::string& condition) {
    return db.integer(fmt::format("select count(*) from {} where {}", kBacking, condition));
  };
  for (const auto& column : s.columns) {
    SCOPED_TRACE("column " + column);
    const std::string dict = quoted(fmt::format("_{}_dict", column));
    const std::string cls = compressible_class(db, column);
    EXPECT_EQ(backing_rows(fmt::format("{} is null and typeof({}) = '{}' and not ({})", dict,
                                       quoted(column), cls, s.kept)),
              0)
        << "values of class " << cls << " left pending";
    EXPECT_EQ(backing_rows(fmt::format("({}) and {} is not null", s.kept, dict)), 0)
        << "a value to keep as stored was compressed";
    EXPECT_GT(backing_rows(dict + " is not null"), 0) << "nothing was compressed";
    if (s.trains) {
      EXPECT_GT(backing_rows(dict + " > 0"), 0) << "no row compressed with a trained dictionary";
    }
  }
  const std::string backing = "select * from " + std::string(kBacking);
  const auto stored = sorted(db.rows(backing));
  maintain_ok(db);
  EXPECT_EQ(first_difference(sorted(db.rows(backing)), stored), "")
      << "a second maintenance changed the backing table";
}

// About 300 bytes of a log record per row, alike enough for a dictionary.
constexpr const char* kLogRows =
    "with recursive n(i) as (select 1 union all select i + 1 from n where i < 300) "
    "insert into {t}(id, kind, body) select i, 'logs', printf("
    "'{\"ts\":\"2024-05-%02dT%02d:%02d:%02d\",\"host\":\"web-%02d\",\"service\":\"%s\","
    "\"level\":\"%s\",\"path\":\"/api/v1/%s/%d\",\"status\":%d,\"took_ms\":%d,"
    "\"user\":\"user-%04d\",\"message\":\"request %s after %d retries; upstream answered "
    "with %d bytes\"}', 1 + i % 28, i % 24, i * 7 % 60, i * 13 % 60, i % 9, "
    "case i % 4 when 0 then 'nginx' when 1 then 'postgres' when 2 then 'redis' else 'app' end, "
    "case i % 3 when 0 then 'info' when 1 then 'warn' else 'error' end, "
    "case i % 5 when 0 then 'items' when 1 then 'orders' when 2 then 'users' when 3 then "
    "'carts' else 'search' end, i * 37 % 1000, 200 + i % 4 * 100, i * 13 % 900, i * 7 % 5000, "
    "case i % 2 when 0 then 'completed' else 'failed' end, i % 4, i * 101 % 70000) from n";

constexpr const char* kNullKeyRefusal =
    "rowpack: several rows of docs share this primary key (it holds NULL), so the view cannot "
    "tell them apart; write to _docs_zstd by rowid instead";

// Bytes of every storage class, as SQL literals: NULL, integer, real, text,
// empty text, the first bytes of a PNG file, an empty blob, and a longer text
// and blob that compress.
constexpr const char* kEveryClass =
    "insert into {t}(id, t, u) values "
    "(1, null, null), (2, 42, 42), (3, 1.5, 1.5), (4, 'text', 'text'), (5, '', ''), "
    "(6, x'89504e470d0a1a0a0000000d49484452', x'89504e470d0a1a0a0000000d49484452'), "
    "(7, x'', x''), (8, 0.1, -9223372036854775808), "
    "(9, printf('%.*c', 300, 'w'), cast(printf('%.*c', 300, 'b') as blob))";

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {.name = "user column named rowid with repeated values",
       .create = "create table {t}(k text primary key, rowid integer, body text)",
       .columns = {"body"},
       .setup = "insert into {t} values ('a', 1, 'alpha alpha'), ('b', 1, 'beta beta'), "
                "('c', 2, 'gamma gamma'), ('d', null, 'delta delta'), ('e', 'x', 'eps eps')",
       .steps = {maintain(), both("insert into {t}(k, rowid, body) values ('f', 1, 'phi phi')"),
                 maintain(), both("update {t} set body = 'beta again' where k = 'b'"),
                 both("insert into {t}(k, rowid, body) values ('g', 2, 'gamma too')"), maintain()},
       .queries = {"select k, rowid, body from {t} order by k",
                   "select k from {t} where rowid = 1 order by k"},
       // One row per chunk, so that rows compressed before share a chunk's
       // rowid value with pending ones.
       .extra = "\"incremental_compression_step_bytes\": 1"},

      {.name = "update of a text key together with other columns",
       // The key after the other columns: any order of per-column work that
       // moves the row first loses the other assignments.
       .create = "create table {t}(a text, body text, k text primary key)",
       .columns = {"body"},
       .setup = "insert into {t}(k, a, body) values ('key0', 'a0', 'body zero'), "
                "('key2', 'a2', 'body two'), ('key3', 'a3', 'body three')",
       .steps = {both("update {t} set a = 'A1', body = 'B1', k = 'key1' where k = 'key0'"),
                 maintain(),
                 both("update {t} set k = 'key0', a = 'A0', body = 'B0' where k = 'key1'"),
                 maintain(), both("update {t} set body = 'only the body' where k = 'key2'"),
                 both("update {t} set k = 'key9' where k = 'key3'"), maintain(),
                 both("update {t} set body = body"),
                 both("update {t} set body = body, k = k || '!' where k = 'key2'")},
       .queries = {"select k, a, body from {t} order by k", "select k from {t} where body = 'B0'"}},

      {.name = "update of a composite key together with the body",
       .create = "create table {t}(k1 text, k2 integer, body text, primary key (k1, k2))",
       .columns = {"body"},
       .setup = "insert into {t} values ('a', 1, 'a one'), ('a', 2, 'a two'), ('b', 1, 'b one')",
       .steps = {both("update {t} set k1 = 'z', k2 = 9, body = 'moved' where k1 = 'a' and k2 = 1"),
                 maintain(),
                 both("update {t} set k2 = k2 + 10, body = 'moved again' where k1 = 'a'"),
                 both("update {t} set k1 = 'c' where k1 = 'b'"), maintain(),
                 both("update {t} set body = body"),
                 both("update {t} set body = 'last', k1 = 'y', k2 = 0 where k1 = 'z'")},
       .queries = {"select k1, k2, body from {t} order by k1, k2"}},

      {.name = "null in a text primary key",
       .create = "create table {t}(k text primary key, body text)",
       .columns = {"body"},
       .setup = "insert into {t} values (null, 'null key'), ('a', 'key a')",
       .steps = {both("update {t} set body = 'null key changed' where k is null"), maintain(),
                 both("update {t} set body = 'changed when compressed' where k is null"),
                 both("delete from {t} where k is null"),
                 both("insert into {t} values (null, 'first of two'), (null, 'second of two')"),
                 maintain(),
                 refused("update {t} set body = 'which one?' where k is null", kNullKeyRefusal),
                 refused("update {t} set body = 'this one' where body = 'second of two'",
                         kNullKeyRefusal),
                 refused("delete from {t} where k is null", kNullKeyRefusal),
                 both("update {t} set body = 'still fine' where k = 'a'"),
                 both("delete from {t} where k = 'a'")},
       .queries = {"select k, body from {t} order by k, body"}},

      {.name = "INTEGER PRIMARY KEY DESC, which is no rowid and holds NULL",
       .create = "create table {t}(id integer primary key desc, title text, body text)",
       .columns = {"body"},
       .setup = "insert into {t}(title, body) values ('a', 'first'), ('b', 'second'), "
                "('c', 'third'); insert into {t} values (7, 'd', 'seventh')",
       .steps = {maintain(), refused("delete from {t} where title = 'a'", kNullKeyRefusal),
                 refused("update {t} set body = 'only b' where title = 'b'", kNullKeyRefusal),
                 both("update {t} set body = 'seventh again' where id = 7"),
                 both("insert into {t}(title, body) values ('e', 'fifth')"), maintain(),
                 both("delete from {t} where id = 7")},
       .queries = {"select id, title, body from {t} order by title"}},

      {.name = "null in one column of a composite key",
       .create = "create table {t}(k1 text, k2 text, body text, primary key (k1, k2))",
       .columns = {"body"},
       .setup = "insert into {t} values ('a', null, 'half null'), ('a', 'b', 'whole key')",
       .steps = {maintain(), both("update {t} set body = 'half null changed' where k2 is null"),
                 both("insert into {t} values ('a', null, 'second half null')"), maintain(),
                 refused("delete from {t} where k2 is null", kNullKeyRefusal),
                 both("update {t} set body = 'whole key changed' where k2 = 'b'")},
       .queries = {"select k1, k2, body from {t} order by k2, body"}},

      {.name = "NOCASE collation and text affinity",
       .create = "create table {t}(id integer primary key, email text collate nocase, code text)",
       .columns = {"email", "code"},
       .setup = "insert into {t} values (1, 'ann@example.com', '123'), "
                "(2, 'Ann@Example.com', 'X'), (3, 'bob@example.com', 'x'), "
                "(4, 'Carl@example.com', '0123'), (5, 'able@example.com', '123.0')",
       .steps = {maintain(), both("insert into {t} values (6, 'ANN@EXAMPLE.COM', '124')"),
                 both("update {t} set email = 'BOB@example.com' where id = 3")},
       .queries = {"select id from {t} where email = 'ann@example.com' order by id",
                   "select id from {t} where email in ('BOB@EXAMPLE.COM', 'x') order by id",
                   "select count(distinct email) from {t}",
                   "select id, email from {t} order by email, id",
                   "select min(id), count(*) from {t} group by email order by 1",
                   "select id from {t} where email > 'B' order by id",
                   "select id from {t} where code = 123 order by id",
                   "select id from {t} where 123 = code order by id",
                   "select id from {t} where code in (123, 'X') order by id",
                   "select id from {t} where code between 100 and 200 order by id",
                   "select id from {t} where code = 'x' order by id"}},

      {.name = "every storage class in a text and an untyped column",
       .create = "create table {t}(id integer primary key, t text, u)",
       .columns = {"t", "u"},
       .setup = kEveryClass,
       .steps = {maintain(), both("insert into {t}(id, t, u) select id + 100, t, u from {t}"),
                 maintain(), both("update {t} set t = u, u = t where id in (2, 6, 106)")},
       .queries = {"select id, typeof(t), hex(t), typeof(u), hex(u) from {t} order by id",
                   "select id from {t} where t = x'89504e470d0a1a0a0000000d49484452' or u = "
                   "x'' order by id"}},

      {.name = "NOT NULL columns with a default, left out of an insert",
       .create = "create table {t}(id integer primary key, body text, "
                 "status text not null default 'new', "
                 "created text not null default current_timestamp)",
       .columns = {"body"},
       .setup = "insert into {t} values (1, 'given', 'old', '2020-01-01 00:00:00')",
       .steps = {both("insert into {t}(id, body) values (2, 'no status')"),
                 both("insert into {t}(body) values ('no key either')"), maintain(),
                 both("insert into {t}(id, body, status) values (4, 'status given', 'set')")},
       .queries = {"select id, body, status, typeof(created), length(created) from {t} "
                   "order by id",
                   "select created from {t} where id = 1"},
       // The time of day of a left-out timestamp differs between the two inserts.
       .whole = "id, body, status"},

      {.name = "INSERT OR REPLACE by key",
       .create = "create table {t}(k text primary key, a text, body text, "
                 "status text not null default 'new')",
       .columns = {"body"},
       .setup = "insert into {t} values ('k1', 'a1', 'first', 's1'), ('k2', 'a2', 'second', 's2')",
       .steps = {both("insert or replace into {t}(k, a, body) values ('k1', 'A', 'replaced')"),
                 maintain(),
                 both("insert or replace into {t}(k, a, body) values ('k2', 'B', 'replaced "
                      "compressed')"),
                 both("replace into {t}(k, body) values ('k1', 'replaced without a')"),
                 both("insert or replace into {t} values ('k3', 'c', 'new row', 's3')"),
                 both("insert or ignore into {t} values ('k2', 'z', 'ignored', 'z')"),
                 both("insert into {t} values ('k2', 'z', 'conflict', 'z')")},
       .queries = {"select k, a, body, status from {t} order by k"}},

      {.name = "expression index on another column",
       .create = "create table {t}(id integer primary key, other text, body text);"
                 "create index {t}_lower_other on {t}(lower(other))",
       .columns = {"body"},
       .setup = "insert into {t} values (1, 'Alpha', 'one'), (2, 'BETA', 'two'), (3, 'beta', "
                "'three')",
       .steps = {maintain(), both("update {t} set other = 'ALPHA', body = 'uno' where id = 2")},
       .queries = {"select id, body from {t} where lower(other) = 'alpha' order by id"}},

      {.name = "a trained dictionary",
       .create = "create table {t}(id integer primary key, kind text, body text)",
       .columns = {"body"},
       .setup = kLogRows,
       .steps = {maintain(),
                 both("insert into {t}(id, kind, body) select id + 1000, kind, replace(body, "
                      "'web-0', 'web-1') from {t} where id <= 20"),
                 both("update {t} set body = body || ' (edited)' where id % 50 = 0"),
                 both("delete from {t} where id % 70 = 0"), maintain(),
                 both("update {t} set body = substr(body, 1, 40) where id = 1")},
       .queries = {"select count(*), sum(length(body)) from {t}",
                   "select id from {t} where body like '%\"host\":\"web-03\"%' order by id",
                   "select id, body from {t} order by id desc limit 3"},
       .chooser = "kind",
       .extra = "\"min_dict_size_bytes_for_training\": 1000, \"dict_size_ratio\": 0.05",
       .trains = true},

      // The view finds each row by the key the statement began with; an
      // UPDATE OR REPLACE that moves rows onto each other's keys cannot be
      // done so and is refused whole, while one that moves no row onto an
      // existing key, and every other conflict policy, work as on a table.
      {.name = "UPDATE OR REPLACE that shifts keys",
       .create = "create table {t}(id integer primary key, title text unique, body text)",
       .columns = {"body"},
       .setup = "insert into {t} values (1, 'a', 'one one'), (2, 'b', 'two two'), "
                "(3, 'c', 'three three')",
       .steps = {maintain(),
                 refused("update or replace {t} set id = id + 1",
                         "UPDATE OR REPLACE through docs moves a row onto the primary key of "
                         "another"),
                 both("update or replace {t} set id = 10 where id = 1"),
                 both("update or replace {t} set title = 'c' where id = 2"),
                 both("update or ignore {t} set id = id + 1"),
                 both("update or ignore {t} set id = id - 8, title = 'x' where id > 3"),
                 both("update {t} set id = id + 100"), maintain()},
       .queries = {"select id, title, body from {t} order by id"}},

      // Text cut inside an emoji holds an unpaired surrogate (41 00 3D D8 42
      // 00: "A", a high surrogate, "B"): it must keep its bytes.
      {.name = "UTF-16le database with unpaired surrogates",
       .create = "pragma encoding = 'UTF-16le'; create table {t}(id integer primary key, body "
                 "text)",
       .columns = {"body"},
       .setup = "insert into {t} values (1, cast(x'41003dd84200' as text)), (2, cast(x'3dd8' as "
                "text)), (3, cast(x'00dc4100' as text)), (4, 'an emoji 😀 and text, text, text'), "
                "(5, cast(x'41003dd83dd8' as text) || ' and more')",
       .steps = {maintain(),
                 both("update {t} set body = body || cast(x'3dd8' as text) where id = 4"),
                 both("insert into {t} values (6, cast(x'3dd84100' as text)), (7, 'plain "
                      "text, plain text')"),
                 maintain()},
       .queries = {"select id, hex(body), length(body) from {t} order by id"},
       .kept = "id in (1, 2, 3, 4, 5, 6)"},
      {.name = "UTF-16be database with unpaired surrogates",
       .create = "pragma encoding = 'UTF-16be'; create table {t}(id integer primary key, body "
                 "text)",
       .columns = {"body"},
       .setup = "insert into {t} values (1, cast(x'0041d83d0042' as text)), (2, cast(x'd83d' as "
                "text)), (3, 'an emoji 😀 and text, text, text')",
       .steps = {maintain(), both("insert into {t} values (4, cast(x'dc000041' as text))"),
                 maintain()},
       .queries = {"select id, hex(body), length(body) from {t} order by id"},
       .kept = "id in (1, 2, 4)"},

      // ANY keeps every value as given; blobs are what gets compressed.
      {.name = "STRICT table with an ANY column",
       .create = "create table {t}(id integer primary key, body any) strict",
       .columns = {"body"},
       .setup = "insert into {t} values (1, zeroblob(300)), (2, '12'), (3, 12), (4, 1.5), "
                "(5, null), (6, x'00ff00ff'), (7, 'plain text')",
       .steps = {maintain(), both("update {t} set body = '7' where id = 3"),
                 both("insert into {t} values (8, zeroblob(500)), (9, '012')"), maintain(),
                 both("update {t} set body = body || x'01' where id in (1, 6)"), maintain()},
       .queries = {"select id, typeof(body), quote(body) from {t} order by id"}},
  };
  return all;
}

class ViewParity : public testing::TestWithParam<size_t> {};

TEST_P(ViewParity, AnswersLikeThePlainTable) { run(scenarios()[GetParam()]); }

INSTANTIATE_TEST_SUITE_P(Scenarios, ViewParity, testing::Range<size_t>(0, scenarios().size()),
                         [](const testing::TestParamInfo<size_t>& info) {
                           std::string name;
                           for (char c : scenarios()[info.param].name) {
                             const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                               (c >= '0' && c <= '9');
                             if (keep) {
                               name += c;
                             } else if (!name.empty() && name.back() != '_') {
                               name += '_';
                             }
                           }
                           return name;
                         });

// Each database file has its own dictionaries, numbered from 1, and its own
// tables under the same names: through an attached database every view must
// read its own backing table with its own dictionary, whichever is read first
// and whichever file is the main one.
// A database file with a plain and a compressed copy of the log rows, whose
// one group has a trained dictionary (id 1); `other_bytes` gives the same
// layout with other values, so that its dictionary differs.
void make_log_file(Db& db, bool other_bytes) {
  db.exec(on("create table {t}(id integer primary key, kind text, body text);", kPlain) +
          on("create table {t}(id integer primary key, kind text, body text);", kEnabled) +
          on(kLogRows, kPlain) + ";" + on(kLogRows, kEnabled) + ";");
  if (other_bytes) {
    db.exec(
        "update plain_docs set body = upper(replace(body, 'request', 'query'));"
        "update docs set body = upper(replace(body, 'request', 'query'));");
  }
  enable_ok(db, config(kEnabled, "body", "kind",
                       "\"min_dict_size_bytes_for_training\": 1000, \"dict_size_ratio\": 0.05"));
  maintain_ok(db);
}

TEST(ViewParityAttached, EachDatabaseReadsWithItsOwnDictionary) {
  ScratchDir dir;
  const std::vector<std::string> files = {dir.path("a.db"), dir.path("b.db")};
  for (const auto& path : files) {
    Db db(path);
    make_log_file(db, path == files[1]);
    EXPECT_EQ(db.rows("select distinct _body_dict from _docs_zstd"),
              (std::vector<Row>{{int_value(1)}}))
        << path;
  }

  const std::string whole = "select id, kind, body from {t} order by id";
  for (int main_file : {0, 1}) {
    SCOPED_TRACE("main database " + files[main_file]);
    Db db(files[main_file]);
    db.exec("attach database '" + files[1 - main_file] + "' as other");
    const auto main_plain = db.rows(on(whole, "main.plain_docs"));
    const auto other_plain = db.rows(on(whole, "other.plain_docs"));
    ASSERT_NE(main_plain, other_plain);
    // Both reading orders: a dictionary read for one file must not serve
    // the other.
    for (bool other_first : {true, false}) {
      Answer first = ask(db, on(whole, other_first ? "other.docs" : "main.docs"));
      Answer second = ask(db, on(whole, other_first ? "main.docs" : "other.docs"));
      Answer& other = other_first ? first : second;
      Answer& main = other_first ? second : first;
      EXPECT_EQ(main.error, "");
      EXPECT_EQ(other.error, "");
      EXPECT_EQ(first_difference(main.rows, main_plain), "")
          << "main.docs, other first: " << other_first;
      EXPECT_EQ(first_difference(other.rows, other_plain), "")
          << "other.docs, other first: " << other_first;
    }
  }
}

// A file replaced at its path (a new data pack, a restored backup) and
// attached again under the same name at once: SQLite may give it the old
// file's handle address and data version, and its dictionary 1 is another.
TEST(ViewParityAttached, AFileReplacedAtItsPathReadsWithItsOwnDictionary) {
  ScratchDir dir;
  const std::string live = dir.path("pack.db");
  const std::vector<std::string> versions = {dir.path("v1.db"), dir.path("v2.db")};
  for (const auto& path : versions) {
    Db db(path);
    make_log_file(db, path == versions[1]);
  }
  auto copy = [](const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  };
  Db db;
  const std::string whole = "select id, kind, body from {t} order by id";
  for (const auto& version : versions) {
    SCOPED_TRACE(version);
    copy(version, live);
    db.exec("attach database '" + live + "' as pack");
    Answer view = ask(db, on(whole, "pack.docs"));
    EXPECT_EQ(view.error, "");
    EXPECT_EQ(first_difference(view.rows, db.rows(on(whole, "pack.plain_docs"))), "");
    db.exec("detach database pack");
  }
}

// A copy of the database (VACUUM INTO, a backup) attached beside it carries
// the same views; the live file has trained a dictionary since. Both read
// right, whichever file is main.
TEST(ViewParityAttached, ACopyBesideItsOriginalReadsRight) {
  ScratchDir dir;
  const std::string original = dir.path("live.db");
  const std::string backup = dir.path("backup.db");
  {
    Db db(original);
    make_log_file(db, false);
    db.exec("vacuum into '" + backup + "'");
    // A new group, with a dictionary only the live file has.
    const std::string more =
        "insert into {t}(id, kind, body) select id + 1000, 'audit', upper(body) from {t};";
    db.exec(on(more, kPlain) + on(more, kEnabled));
    maintain_ok(db);
    ASSERT_EQ(db.integer("select max(_body_dict) from _docs_zstd"), 2);
  }
  const std::string whole = "select id, kind, body from {t} order by id";
  for (const auto& [main_file, attached] :
       {std::pair{original, backup}, std::pair{backup, original}}) {
    SCOPED_TRACE("main database " + main_file);
    Db db(main_file);
    db.exec("attach database '" + attached + "' as other");
    for (const char* schema : {"main", "other"}) {
      Answer view = ask(db, on(whole, std::string(schema) + ".docs"));
      EXPECT_EQ(view.error, "") << schema;
      EXPECT_EQ(
          first_difference(view.rows, db.rows(on(whole, std::string(schema) + ".plain_docs"))), "")
          << schema;
    }
  }
}

// A value of the backing table edited without the extension (plain text with
// the dictionary id left in place) cannot be decompressed; the error must say
// where it is, and the other rows stay readable.
TEST(ViewParityDamage, ValueEditedInTheBackingTableNamesItsRow) {
  Db db;
  db.exec(
      "create table docs(id integer primary key, body text);"
      "insert into docs values (1, 'first value'), (2, 'second value'), (3, 'third');");
  enable_ok(db, config("docs", "body", "'[nodict]'"));
  maintain_ok(db);
  db.exec("update _docs_zstd set body = 'x' where rowid = 2");
  ASSERT_EQ(db.integer("select _body_dict from _docs_zstd where rowid = 2"), -1);

  for (const char* query : {"select body from docs", "select body from docs where id = 2",
                            "select count(*) from docs where body like 'x%'"}) {
    SqlError e = db.try_run(query);
    EXPECT_NE(e.code, SQLITE_OK) << query;
    EXPECT_THAT(e.message, HasSubstr("docs.body")) << query;
    EXPECT_THAT(e.message, HasSubstr("rowid 2")) << query;
  }
  EXPECT_EQ(db.rows("select id, body from docs where id <> 2 order by id"),
            (std::vector<Row>{{int_value(1), text_value("first value")},
                              {int_value(3), text_value("third")}}));
}

// Tables whose behaviour the view could not keep are refused at enabling,
// with the schema and the data exactly as they were. Column body is the one
// enabled in every case.
TEST(ViewParityRefusals, TablesTheViewCannotStandInFor) {
  struct Case {
    const char* name;
    std::string schema;              // creates docs, with a few rows
    std::vector<std::string> parts;  // each must appear in the message
    std::string starts;              // the message's beginning, if given
  };
  const std::string rows = "insert into docs(id, body) values (1, 'one'), (2, 'two');";
  const std::vector<Case> cases = {
      // Maintenance writes are updates, and a deleted row hands its stored
      // bytes to the trigger: both kinds would see compressed values.
      {"triggers of its own",
       "create table docs(id integer primary key, body text); create table audit(x);" + rows +
           "create trigger docs_audit_update after update on docs begin insert into audit "
           "values (new.body); end;"
           "create trigger docs_audit_delete after delete on docs begin insert into audit "
           "values (old.body); end;",
       {"docs_audit_update", "docs_audit_delete"},
       "Can't compress"},
      // A trigger's text may name the table in another case (SQLite
      // keeps it so); it fires all the same.
      {"trigger naming the table in another case",
       "create table docs(id integer primary key, body text); create table audit(x);" + rows +
           "create trigger docs_audit after update on Docs begin insert into audit "
           "values (new.body); end;",
       {"docs_audit"},
       "Can't compress"},
      {"generated column",
       "create table docs(id integer primary key, body text, up text generated always as "
       "(upper(body)) virtual);" +
           rows,
       {"generated"}},
      {"WITHOUT ROWID",
       "create table docs(id integer primary key, body text) without rowid;" + rows,
       {"WITHOUT ROWID"}},
      {"STRICT with a TEXT column",
       "create table docs(id integer primary key, body text) strict;" + rows,
       {"STRICT"}},
      {"CHECK naming the column",
       "create table docs(id integer primary key, body text check (length(body) < 100));" + rows,
       {"CHECK"}},
      {"rowid, _rowid_ and oid all shadowed",
       "create table docs(id text primary key, rowid integer, _rowid_ integer, oid integer, "
       "body text);" +
           rows,
       {"rowid"}},
      {"expression index on the column",
       "create table docs(id integer primary key, body text);"
       "create index docs_body_lower on docs(lower(body));" +
           rows,
       {"docs_body_lower"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    db.exec(c.schema);
    const std::string schema = "select type, name, tbl_name, sql from sqlite_master order by name";
    const auto objects = db.rows(schema);
    const auto data = sorted(db.rows("select * from docs"));
    SqlError e =
        db.try_run("select zstd_enable_transparent(?)", {config("docs", "body", "'[nodict]'")});
    EXPECT_NE(e.code, SQLITE_OK) << "enabling accepted it";
    for (const auto& part : c.parts) EXPECT_THAT(e.message, HasSubstr(part));
    if (!c.starts.empty()) EXPECT_THAT(e.message, StartsWith(c.starts));
    EXPECT_EQ(first_difference(db.rows(schema), objects), "") << "schema changed";
    EXPECT_EQ(first_difference(sorted(db.rows("select * from docs")), data), "") << "data changed";
    EXPECT_NE(sqlite3_get_autocommit(db.get()), 0) << "transaction left open";
  }
}

}  // namespace
}  // namespace rowpack_test

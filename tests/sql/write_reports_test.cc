// What a client reads back after a write through a compressed table's view:
// sqlite3_changes() and sqlite3_last_insert_rowid(), statement by statement,
// against a plain table given the same statements on a connection of its
// own, before and after maintenance.
#include <fmt/format.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "../scratch_dir.h"
#include "sqlite_fixture.h"

namespace rowpack_test {
namespace {

// What one statement left behind on its connection.
struct Observed {
  bool ok = false;
  std::vector<Row> returned;
  int64_t changes = 0;
  int64_t last_rowid = 0;

  bool operator==(const Observed&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Observed& o) {
  os << (o.ok ? "ok" : "failed") << ", changes " << o.changes << ", last rowid " << o.last_rowid
     << ", " << o.returned.size() << " rows returned";
  return os;
}

Observed observe(Db& db, const std::string& sql, std::string* error = nullptr) {
  Observed o;
  SqlError e = db.try_run(sql, {}, &o.returned);
  o.ok = e.code == SQLITE_OK;
  if (error != nullptr) *error = e.message;
  o.changes = sqlite3_changes64(db.get());
  o.last_rowid = sqlite3_last_insert_rowid(db.get());
  return o;
}

constexpr const char* kSchema =
    "create table docs (id integer primary key, body text, n int);"
    "create table other (x integer primary key);";

// The plain table and its compressed twin, each on a connection of its own.
class WriteReports : public testing::Test {
 protected:
  void SetUp() override {
    plain_.exec(schema());
    packed_.exec(schema());
    enable_ok(packed_, config("docs", "body", "'[nodict]'"));
    // Enabling runs statements of its own, which leave their figures on the
    // connection as any function that runs SQL does: start both alike.
    plain_.exec("insert into other values (1)");
    packed_.exec("insert into other values (1)");
  }

  // Runs each statement on both and expects the same observations.
  void same(const std::vector<std::string>& statements) {
    for (const std::string& sql : statements) {
      std::string plain_error;
      std::string packed_error;
      const Observed plain = observe(plain_, sql, &plain_error);
      const Observed packed = observe(packed_, sql, &packed_error);
      EXPECT_EQ(packed, plain) << sql << "\nplain: " << plain_error
                               << "\ncompressed: " << packed_error;
    }
    expect_same_rows();
  }

  virtual std::string schema() const { return kSchema; }

  void expect_same_rows() {
    const std::string all = "select * from docs order by id";
    EXPECT_EQ(packed_.rows(all), plain_.rows(all));
  }

  Db plain_;
  Db packed_;
};

TEST_F(WriteReports, InsertsUpdatesAndDeletesReportWhatAPlainTableReports) {
  const std::vector<std::string> writes = {
      "insert into docs (body) values ('generated id')",
      "insert into docs (id, body) values (10, 'given id')",
      "insert into docs (body, n) values ('a', 1), ('b', 2), ('c', 3)",
      "insert into docs (body, n) select body || '!', n + 10 from docs where n is not null",
      "insert into other values (42)",
      "insert or ignore into docs (id, body) values (10, 'ignored')",
      "insert or ignore into docs (id, body) values (20, 'not ignored')",
      "insert or replace into docs (id, body) values (10, 'replaced')",
      "replace into docs (id, body) values (30, 'new by replace')",
      "insert into docs default values",
      "insert into other values (43)",
      "update docs set n = 0 where id = 10",
      "update docs set body = upper(body) where n > 10",
      "update docs set body = 'nothing' where id = 999",
      "update docs set id = id + 100 where id = 20",
      "delete from docs where id = 30",
      "delete from docs where n between 1 and 3",
      "delete from docs where id = 999",
      "insert into docs (id, body) values (50, 'returned')",
      "update docs set n = 7 where id = 50 returning n",
      "delete from docs where id = 50 returning id",
      // A failing statement writes nothing and leaves the figures alone.
      "insert into docs (id, body) values (10, 'duplicate')",
  };
  same(writes);
  maintain_ok(packed_);
  ASSERT_GT(packed_.integer("select count(*) from _docs_zstd where _body_dict = -1"), 5);
  // Compressed rows change and go as rows still pending do.
  same({
      "update docs set body = body || ' again' where id < 100",
      "update docs set n = 5",
      "insert into other values (44)",
      "delete from docs where id = 10",
      "insert into docs (body) select body from docs where id > 100",
      "delete from docs",
  });
}

TEST_F(WriteReports, RepeatedStepsOfOnePreparedStatement) {
  for (Db* db : {&plain_, &packed_}) {
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db->get(), "insert into docs (body) values (?)", -1, &insert, nullptr),
        SQLITE_OK);
    for (int i = 0; i < 5; ++i) {
      sqlite3_bind_text(insert, 1, "many", -1, SQLITE_STATIC);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      EXPECT_EQ(sqlite3_changes(db->get()), 1);
      EXPECT_EQ(sqlite3_last_insert_rowid(db->get()), i + 1);
      sqlite3_reset(insert);
      // A schema change makes SQLite prepare the statement again on its
      // next step, which it then runs without announcing it at first.
      if (i == 2) db->exec(fmt::format("create table schema_change_{} (x)", i));
    }
    sqlite3_finalize(insert);
  }
  expect_same_rows();
}

// Where SQLite leaves no way to answer as a plain table does, the write
// fails and changes nothing.
TEST_F(WriteReports, WhatCannotBeAnsweredFailsAndWritesNothing) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"insert into docs (body) values ('x') returning id",
       "rowpack: INSERT … RETURNING through docs cannot report the new rows as a table would (a "
       "view returns NULL for a generated id, and last_insert_rowid() is set only when the "
       "statement ends): insert without RETURNING and read last_insert_rowid()"},
      {"insert into docs (id, body) values (5, 'x') returning id, body",
       "rowpack: INSERT … RETURNING through docs cannot report the new rows as a table would (a "
       "view returns NULL for a generated id, and last_insert_rowid() is set only when the "
       "statement ends): insert without RETURNING and read last_insert_rowid()"},
      {"insert into docs (id, body) values (1, 'x') on conflict (id) do update set body = "
       "excluded.body",
       "cannot UPSERT a view"},
  };
  for (const auto& [sql, message] : refused) {
    EXPECT_EQ(packed_.error(sql).message, message) << sql;
    EXPECT_EQ(packed_.integer("select count(*) from docs"), 0) << sql;
  }
}

// Writes a statement does not make itself (a trigger's, or those of a
// statement that an application function runs) are not its to report,
// exactly as with plain tables.
TEST_F(WriteReports, NestedWritesReportAsTheyWouldOnPlainTables) {
  const std::string log_schema =
      "create table log (id integer primary key, line text);"
      "create trigger docs_logged after insert on docs begin "
      "  insert into log (line) values ('logged ' || new.id); "
      "  insert into log (line) values ('twice ' || new.id); end;";
  plain_.exec(log_schema);
  // The trigger moves to the backing table when docs is enabled, so
  // enable log and add the trigger to the compressed pair again.
  packed_.exec(
      "create table log (id integer primary key, line text);"
      "create trigger docs_logged after insert on _docs_zstd begin "
      "  insert into log (line) values ('logged ' || new.id); "
      "  insert into log (line) values ('twice ' || new.id); end;");
  enable_ok(packed_, config("log", "line", "'[nodict]'"));
  same({"insert into log (line) values ('first')", "insert into docs (id, body) values (7, 'x')",
        "insert into docs (body) values ('y'), ('z')"});
  const std::string lines = "select id, line from log order by id";
  EXPECT_EQ(packed_.rows(lines), plain_.rows(lines));

  // An application function that writes through the view from inside a
  // statement of its own.
  for (Db* db : {&plain_, &packed_}) {
    ASSERT_EQ(
        sqlite3_create_function(
            db->get(), "app_insert", 1, SQLITE_UTF8, nullptr,
            [](sqlite3_context* ctx, int, sqlite3_value** argv) {
              sqlite3* conn = sqlite3_context_db_handle(ctx);
              sqlite3_stmt* stmt = nullptr;
              sqlite3_prepare_v2(conn, "insert into docs (body) values (?)", -1, &stmt, nullptr);
              sqlite3_bind_value(stmt, 1, argv[0]);
              const int rc = sqlite3_step(stmt);
              sqlite3_finalize(stmt);
              sqlite3_result_int64(ctx, rc == SQLITE_DONE ? sqlite3_last_insert_rowid(conn) : -1);
            },
            nullptr, nullptr),
        SQLITE_OK);
  }
  same({"select app_insert('from a function')", "insert into other values (99)",
        "select app_insert(body) from docs where id = 7",
        "update docs set n = app_insert('inside an update') where id = 7"});
}

// SQLite makes every change of an UPDATE or DELETE … RETURNING at its first
// step: the count is all of them however few rows the application reads.
TEST_F(WriteReports, ReturningStatementsResetBeforeTheirLastRow) {
  for (Db* db : {&plain_, &packed_}) {
    db->exec("insert into docs (body, n) values ('a', 1), ('b', 2), ('c', 3), ('d', 4)");
  }
  struct Case {
    std::string sql;
    int rows_read;
    bool finalize;  // rather than reset
  };
  const std::vector<Case> cases = {
      {"update docs set n = n * 10 returning id", 1, false},
      {"update docs set body = body || '!' where n > 10 returning body", 0, false},
      {"delete from docs where n = 20 returning id, body", 0, true},
      {"delete from docs returning id", 2, true},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> changes;
    for (Db* db : {&plain_, &packed_}) {
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db->get(), c.sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
      for (int i = 0; i < c.rows_read; ++i) ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW) << c.sql;
      EXPECT_EQ(c.finalize ? sqlite3_finalize(stmt) : sqlite3_reset(stmt), SQLITE_OK) << c.sql;
      if (!c.finalize) sqlite3_finalize(stmt);
      changes.push_back(sqlite3_changes64(db->get()));
    }
    EXPECT_EQ(changes[1], changes[0]) << c.sql;
    expect_same_rows();
  }
}

// A statement that fails undoes its rows, and counts none; OR FAIL keeps
// those it wrote before the error, and counts them.
TEST_F(WriteReports, FailedStatementsCountWhatTheyKept) {
  const std::string or_fail =
      "insert or fail into docs (id, body) values (6, 'kept'), (7, 'kept'), (1, 'taken'), "
      "(8, 'never')";
  same({"insert into docs (id, body) values (1, 'first')",
        "insert into docs (id, body) values (2, 'a'), (3, 'b'), (1, 'taken'), (4, 'c')",
        "insert or abort into docs (id, body) values (5, 'a'), (1, 'taken')", or_fail,
        "update or fail docs set id = 1 where id > 5", "update docs set id = 1 where id > 5",
        "begin", "insert into docs (id, body) values (9, 'in a transaction')",
        "insert or rollback into docs (id, body) values (10, 'a'), (1, 'taken')", "commit",
        "select 1"});
}

TEST_F(WriteReports, SavepointsAndRollbacks) {
  same({"begin", "insert into docs (body) values ('kept')", "savepoint s",
        "insert into docs (body) values ('undone'), ('undone too')", "rollback to s",
        "insert into other values (5)", "release s", "commit", "begin", "delete from docs",
        "rollback", "update docs set n = 1"});
}

// A trace callback of the application's own takes the connection's only
// slot: writes then fail until the application says which it wants.
TEST_F(WriteReports, AReplacedTraceCallbackFailsWritesUntilTheApplicationChooses) {
  int traced = 0;
  sqlite3_trace_v2(
      packed_.get(), SQLITE_TRACE_STMT,
      [](unsigned, void* count, void*, void*) {
        ++*static_cast<int*>(count);
        return 0;
      },
      &traced);
  EXPECT_EQ(packed_.error("insert into docs (body) values ('x')").message,
            "rowpack cannot report the id and row count of this write through docs: the "
            "connection's trace callback (sqlite3_trace_v2) is no longer rowpack's. Run \"select "
            "zstd_write_reports(1)\" to take it back, or \"select zstd_write_reports(0)\" to write "
            "with what a plain view reports (no id, no count)");
  EXPECT_EQ(packed_.integer("select count(*) from docs"), 0);
  EXPECT_GT(traced, 0);

  // Switched off: a plain view's figures, and the application's callback.
  EXPECT_EQ(packed_.integer("select zstd_write_reports(0)"), 1);
  const int before = traced;
  EXPECT_EQ(observe(packed_, "insert into docs (body) values ('x')"), (Observed{true, {}, 0, 1}));
  EXPECT_GT(traced, before);
  EXPECT_EQ(packed_.integer("select count(*) from docs"), 1);

  // Switched on again: the reports, and rowpack's callback.
  EXPECT_EQ(packed_.integer("select zstd_write_reports(1)"), 0);
  EXPECT_EQ(observe(packed_, "insert into docs (body) values ('y')"), (Observed{true, {}, 1, 2}));
}

// Triggers made before the reports existed keep writing correctly and leave
// what a plain view reports; maintenance says so, and a refresh mends it.
TEST_F(WriteReports, TriggersOfAnEarlierVersionAreNamedAndRefreshed) {
  packed_.exec(
      "drop trigger docs_insert_trigger;"
      "create trigger `docs_insert_trigger` instead of insert on `docs` for each row begin "
      "insert into `_docs_zstd`(`id`, `body`, `_body_dict`, `n`) select new.`id`, new.`body` as "
      "`body`, null as `_body_dict`, new.`n`; end;");
  EXPECT_EQ(observe(packed_, "insert into docs (body) values ('old')"), (Observed{true, {}, 0, 1}));
  StderrCapture capture;
  packed_.value("select zstd_incremental_maintenance(null, 1)");
  const std::string log = capture.stop();
  EXPECT_NE(log.find("docs: its triggers were made by an earlier version of rowpack, so writes "
                     "through it do not report ids and row counts: run select "
                     "zstd_refresh_transparent('docs')"),
            std::string::npos)
      << log;
  EXPECT_EQ(packed_.text("select zstd_refresh_transparent('docs')"), "Done!");
  EXPECT_EQ(observe(packed_, "insert into docs (body) values ('new')"), (Observed{true, {}, 1, 2}));
}

// An application function that writes a log row into docs, and returns its
// argument.
void add_logging_function(Db& db) {
  ASSERT_EQ(sqlite3_create_function(
                db.get(), "logged", 1, SQLITE_UTF8, nullptr,
                [](sqlite3_context* ctx, int, sqlite3_value** argv) {
                  sqlite3* conn = sqlite3_context_db_handle(ctx);
                  sqlite3_stmt* stmt = nullptr;
                  sqlite3_prepare_v2(conn, "insert into docs (body, n) values ('log', -1)", -1,
                                     &stmt, nullptr);
                  const int rc = sqlite3_step(stmt);
                  sqlite3_finalize(stmt);
                  if (rc != SQLITE_DONE) {
                    sqlite3_result_error(ctx, sqlite3_errmsg(conn), -1);
                    return;
                  }
                  sqlite3_result_value(ctx, argv[0]);
                },
                nullptr, nullptr),
            SQLITE_OK);
}

// The first write through a view on a fresh connection, made by an
// application function inside another one: nothing may change the schema
// while the outer statement runs.
TEST(WriteReportsOnAFreshConnection, AFunctionsWriteInsideAnother) {
  ScratchDir dir;
  const std::string path = dir.path("fresh.db");
  {
    Db setup(path);
    setup.exec(kSchema);
    enable_ok(setup, config("docs", "body", "'[nodict]'"));
  }
  Db plain;
  plain.exec(kSchema);
  Db packed(path);
  for (Db* db : {&plain, &packed}) add_logging_function(*db);
  for (const std::string sql : {"insert into docs (body) values (logged('first'))",
                                "update docs set body = logged(body) where n is null",
                                "insert into docs (body) select logged(body) from docs where n "
                                "is null"}) {
    std::string plain_error;
    std::string packed_error;
    EXPECT_EQ(observe(packed, sql, &packed_error), observe(plain, sql, &plain_error))
        << sql << "\nplain: " << plain_error << "\ncompressed: " << packed_error;
  }
  const std::string all = "select * from docs order by id";
  EXPECT_EQ(packed.rows(all), plain.rows(all));
}

// A table whose own INSERT triggers write the table again: a child row, a
// log row before the row itself, and a "touch" of the row just inserted.
class OwnTriggersWritingTheTable : public WriteReports {
 protected:
  std::string schema() const override {
    return "create table docs (id integer primary key, parent int, body text, touched int);"
           "create table other (x integer primary key);"
           "create trigger docs_child after insert on docs when new.parent is null and new.body "
           "not like 'log%' begin insert into docs(parent, body) values (new.id, 'child of ' || "
           "new.body); end;"
           "create trigger docs_log before insert on docs when new.body = 'logged' begin "
           "insert into docs values (null, -1, 'log: before ' || new.body, null); end;"
           "create trigger docs_touch after insert on docs begin update docs set touched = "
           "coalesce(touched, 0) + 1 where id = new.id; end;";
  }
};

TEST_F(OwnTriggersWritingTheTable, WriteAsTheTableDoes) {
  const std::vector<std::string> writes = {
      "insert into docs (body) values ('a')",
      "insert into docs (body) values ('b'), ('c')",
      "insert into docs (id, body) values (100, 'given id')",
      "insert into docs (body) values ('logged')",
      "insert into docs (body) select 'copy of ' || body from docs where parent is null",
      "update docs set body = upper(body) where parent is not null",
  };
  same(writes);
  maintain_ok(packed_);
  same(writes);
  EXPECT_GT(packed_.integer("select count(*) from _docs_zstd where _body_dict is not null"), 10);
  // Back on the table, its triggers insert into the table itself again.
  EXPECT_EQ(packed_.text("select zstd_disable_transparent('docs', 'body')"), "Done!");
  EXPECT_EQ(packed_.integer("select count(*) from sqlite_master where sql like '%_docs_zstd%'"), 0);
  same(writes);
}

// An application's temp table of the name rowpack would take for its row
// count is never written to.
TEST(WriteReportsTempTable, AnApplicationsTableOfTheSameNameIsLeftAlone) {
  HostConnection db(":memory:", HostConnection::Options{false, 0, nullptr});
  ASSERT_EQ(db.try_exec("create temp table _zstd_reported_changes (mine text);"
                        "create table docs (id integer primary key, body text);"),
            "");
  ASSERT_EQ(db.load(), "");
  ASSERT_EQ(db.try_run("select zstd_enable_transparent(?)", {config("docs", "body")}).code,
            SQLITE_OK);
  ASSERT_EQ(db.try_run("insert into docs (body) values ('a'), ('b')").code, SQLITE_OK);
  EXPECT_EQ(sqlite3_changes64(db.get()), 2);
  std::vector<Row> mine;
  ASSERT_EQ(db.try_run("select count(*) from temp._zstd_reported_changes", {}, &mine).code,
            SQLITE_OK);
  EXPECT_EQ(mine, (std::vector<Row>{Row{int_value(0)}}));
}

TEST(WriteReportsAcrossConnections, EachConnectionGetsItsOwnIds) {
  ScratchDir dir;
  const std::string path = dir.path("threads.db");
  {
    Db setup(path);
    setup.exec("pragma journal_mode=wal;");
    setup.exec(kSchema);
    enable_ok(setup, config("docs", "body", "'[nodict]'"));
  }
  constexpr int kThreads = 4;
  constexpr int kRows = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HostConnection db(path, HostConnection::Options{true, 10000, nullptr});
      for (int i = 0; i < kRows; ++i) {
        const std::string body = fmt::format("thread {} row {}", t, i);
        std::vector<Row> read;
        if (db.try_run("insert into docs (body) values (?)", {body}).code != SQLITE_OK ||
            sqlite3_changes(db.get()) != 1 ||
            db.try_run("select body from docs where id = ?",
                       {int64_t{sqlite3_last_insert_rowid(db.get())}}, &read)
                    .code != SQLITE_OK ||
            read != std::vector<Row>{{text_value(body)}}) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  Db check(path);
  EXPECT_EQ(check.integer("select count(*) from docs"), kThreads * kRows);
}

}  // namespace
}  // namespace rowpack_test

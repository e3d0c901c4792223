// A database under a replicated engine's VFS: the functions that would
// commit by themselves refuse to outside an explicit transaction, and work
// inside one. The engine here is the default VFS under dqlite's name (the
// cluster test in tests/replicated runs the real one); what rowpack goes by
// is the name.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "../scratch_dir.h"
#include "support/db.h"

namespace {

using rowpack_test::Db;
using rowpack_test::ScratchDir;

// The default VFS, registered again as "dqlite-7"; it stays registered for
// the rest of the process, as dqlite's does.
const char* replicated_vfs_name() {
  static sqlite3_vfs vfs = [] {
    sqlite3_vfs copy = *sqlite3_vfs_find(nullptr);
    copy.zName = "dqlite-7";
    copy.pNext = nullptr;
    return copy;
  }();
  static const int registered = sqlite3_vfs_register(&vfs, 0);
  EXPECT_EQ(registered, SQLITE_OK);
  return vfs.zName;
}

constexpr const char* kEnable =
    "select zstd_enable_transparent('{\"table\": \"docs\", \"column\": \"body\", "
    "\"compression_level\": 3, \"dict_chooser\": \"''all''\", "
    "\"dict_size_ratio\": 0.05, \"min_dict_size_bytes_for_training\": 1000}')";

void fill(Db& db) {
  db.exec(
      "pragma journal_mode = wal;"
      "create table docs (id integer primary key, body text);"
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
      "insert into docs select i, 'line ' || i || ' of a log that repeats itself, service=' || "
      "(i % 7) || ' request=' || hex(randomblob(6)) || ' status=' || (200 + i % 5) || "
      "' path=/v1/items/' || (i % 17) || '/parts/' || (i % 31) from n;");
}

bool refused_outside_transaction(Db& db, const std::string& sql) {
  const auto e = db.error(sql);
  const bool refused = e.message.find(
                           " writes to a replicated dqlite database (VFS dqlite-7) outside an "
                           "explicit transaction") != std::string::npos &&
                       e.message.find("send \"BEGIN IMMEDIATE\", then the call, then \"COMMIT\"") !=
                           std::string::npos;
  EXPECT_TRUE(refused) << sql << ": " << e.message;
  return refused;
}

TEST(ReplicatedDatabase, CommittingFunctionsAskForAnExplicitTransaction) {
  ScratchDir dir;
  Db db("file:" + dir.path("replicated.db") + "?vfs=" + replicated_vfs_name());
  fill(db);
  // A schema change in autocommit mode would commit by itself.
  refused_outside_transaction(db, kEnable);
  EXPECT_EQ(db.text("select type from sqlite_master where name = 'docs'"), "table");
  // Inside a transaction it is part of it: rolled back with it, or kept.
  db.exec("begin immediate");
  db.exec(kEnable);
  EXPECT_EQ(db.text("select type from sqlite_master where name = 'docs'"), "view");
  db.exec("rollback");
  EXPECT_EQ(db.text("select type from sqlite_master where name = 'docs'"), "table");
  db.exec("begin immediate");
  db.exec(kEnable);
  db.exec("commit");
  EXPECT_EQ(db.text("select type from sqlite_master where name = 'docs'"), "view");

  const char* const refused[] = {
      "select zstd_incremental_maintenance(null, 1)",
      "select zstd_train_dict_and_save(body, 1000, 100, 'other') from docs",
      "select zstd_train_collected_samples()",
      "select zstd_delete_unused_dicts()",
      "select zstd_delete_dict(1)",
      "select zstd_recompress_old_rows(null, 1, 0.05)",
  };
  for (const char* sql : refused) refused_outside_transaction(db, sql);
  // Nothing was written by the refused calls.
  EXPECT_EQ(db.integer("select count(*) from _zstd_dicts where id > 0"), 0);
  EXPECT_EQ(db.integer("select count(*) from _docs_zstd where _body_dict is null"), 2000);

  // Collecting samples writes the connection's temp database alone.
  EXPECT_EQ(db.integer("select zstd_collect_training_samples()"), 1);
  db.exec("begin immediate");
  EXPECT_EQ(db.integer("select zstd_train_collected_samples()"), 1);
  db.exec("commit");
  for (int call = 0; call < 100; ++call) {
    db.exec("begin immediate");
    const int64_t more = db.integer("select zstd_incremental_maintenance(null, 1)");
    db.exec("commit");
    if (more == 0) break;
  }
  EXPECT_EQ(db.integer("select count(*) from _docs_zstd where _body_dict > 0"), 2000);
  EXPECT_EQ(db.integer("select count(*) from docs where body like 'line % of a log %'"), 2000);
  db.exec("begin immediate");
  EXPECT_EQ(db.integer("select zstd_recompress_old_rows(null, 1, 0.05)"), 0);
  EXPECT_EQ(db.integer("select zstd_delete_unused_dicts()"), 0);
  db.exec("commit");
  refused_outside_transaction(db, "select zstd_disable_transparent('docs', 'body')");
  db.exec("begin immediate");
  db.exec("select zstd_disable_transparent('docs', 'body')");
  db.exec("commit");
  EXPECT_EQ(db.text("select type from sqlite_master where name = 'docs'"), "table");
  EXPECT_EQ(db.integer("select count(*) from docs where body like 'line % of a log %'"), 2000);
}

// Foreign keys of other tables follow the rename only while they are
// enforced, which a transaction cannot switch on: enabling inside one asks
// for it beforehand instead of leaving them naming the view.
TEST(ReplicatedDatabase, ReferencedTablesAskForForeignKeysBeforeTheTransaction) {
  ScratchDir dir;
  Db db("file:" + dir.path("replicated.db") + "?vfs=" + replicated_vfs_name());
  fill(db);
  db.exec("create table notes (id integer primary key, doc integer references docs(id))");
  db.exec("begin immediate");
  const auto e = db.error(kEnable);
  EXPECT_NE(e.message.find("the foreign keys of notes reference docs, and renaming it moves them "
                           "only while foreign keys are enforced"),
            std::string::npos)
      << e.message;
  EXPECT_EQ(db.text("select type from sqlite_master where name = 'docs'"), "table");
  db.exec("rollback");

  db.exec("pragma foreign_keys = on; begin immediate");
  db.exec(kEnable);
  db.exec("commit");
  EXPECT_EQ(db.text("select \"table\" from pragma_foreign_key_list('notes')"), "_docs_zstd");
  db.exec("insert into notes (doc) values (5)");
  EXPECT_EQ(db.error("insert into notes (doc) values (5000)").message,
            "FOREIGN KEY constraint failed");
}

// The same calls in autocommit mode on an ordinary database are as before.
TEST(ReplicatedDatabase, OrdinaryDatabasesKeepAutocommitCalls) {
  ScratchDir dir;
  Db db(dir.path("plain.db"));
  fill(db);
  db.exec(kEnable);
  EXPECT_EQ(db.integer("select zstd_incremental_maintenance(null, 1)"), 0);
  EXPECT_EQ(db.integer("select count(*) from _docs_zstd where _body_dict is null"), 0);
}

}  // namespace

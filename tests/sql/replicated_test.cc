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

void fill(Db& db) {
  db.exec(
      "pragma journal_mode = wal;"
      "create table docs (id integer primary key, body text);"
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 2000) "
      "insert into docs select i, 'line ' || i || ' of a log that repeats itself, service=' || "
      "(i % 7) || ' request=' || hex(randomblob(6)) || ' status=' || (200 + i % 5) || "
      "' path=/v1/items/' || (i % 17) || '/parts/' || (i % 31) from n;");
  db.exec(
      "select zstd_enable_transparent('{\"table\": \"docs\", \"column\": \"body\", "
      "\"compression_level\": 3, \"dict_chooser\": \"''all''\", "
      "\"dict_size_ratio\": 0.05, \"min_dict_size_bytes_for_training\": 1000}')");
}

TEST(ReplicatedDatabase, CommittingFunctionsAskForAnExplicitTransaction) {
  ScratchDir dir;
  Db db("file:" + dir.path("replicated.db") + "?vfs=" + replicated_vfs_name());
  fill(db);

  const char* const refused[] = {
      "select zstd_incremental_maintenance(null, 1)",
      "select zstd_train_dict_and_save(body, 1000, 100, 'other') from docs",
      "select zstd_train_collected_samples()",
      "select zstd_delete_unused_dicts()",
  };
  for (const char* sql : refused) {
    SCOPED_TRACE(sql);
    const auto e = db.error(sql);
    EXPECT_NE(e.message.find(" writes to a replicated dqlite database (VFS dqlite-7) outside an "
                             "explicit transaction"),
              std::string::npos)
        << e.message;
    EXPECT_NE(e.message.find("send \"BEGIN IMMEDIATE\", then the call, then \"COMMIT\""),
              std::string::npos)
        << e.message;
  }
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
  EXPECT_EQ(db.integer("select zstd_delete_unused_dicts()"), 0);
  db.exec("commit");
}

// The same calls in autocommit mode on an ordinary database are as before.
TEST(ReplicatedDatabase, OrdinaryDatabasesKeepAutocommitCalls) {
  ScratchDir dir;
  Db db(dir.path("plain.db"));
  fill(db);
  EXPECT_EQ(db.integer("select zstd_incremental_maintenance(null, 1)"), 0);
  EXPECT_EQ(db.integer("select count(*) from _docs_zstd where _body_dict is null"), 0);
}

}  // namespace

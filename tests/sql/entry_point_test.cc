// The entry point as hosts call it: through ordinary extension loading, and
// directly with routine tables that a host of another version would pass.
#define SQLITE_CORE 1  // the routine-table struct without the sqlite3ext.h macros
#include <gmock/gmock.h>
#include <sqlite3ext.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>

#include <filesystem>

#include "scratch_dir.h"
#endif

#include "sqlite_fixture.h"

namespace rowpack_test {
namespace {

using InitFn = int (*)(sqlite3*, char**, const sqlite3_api_routines*);

InitFn entry_point() {
#if defined(_WIN32)
  HMODULE handle = LoadLibraryA(ROWPACK_EXTENSION_PATH);
  EXPECT_NE(handle, nullptr) << "LoadLibrary error " << GetLastError();
  auto fn = reinterpret_cast<InitFn>(
      reinterpret_cast<void*>(GetProcAddress(handle, "sqlite3_rowpack_init")));
#else
  void* handle = dlopen(ROWPACK_EXTENSION_PATH, RTLD_NOW);
  EXPECT_NE(handle, nullptr) << dlerror();
  auto fn = reinterpret_cast<InitFn>(dlsym(handle, "sqlite3_rowpack_init"));
#endif
  EXPECT_NE(fn, nullptr);
  return fn;
}

int version_3049000() { return 3049000; }
int version_3049001() { return 3049001; }

TEST(EntryPoint, LoadsThroughOrdinaryExtensionLoadingAndTwiceIntoOneConnection) {
  Db db(":memory:", false);
  sqlite3_enable_load_extension(db.get(), 1);
  char* err = nullptr;
  // A successful load returns SQLITE_OK, never SQLITE_OK_LOAD_PERMANENTLY.
  int rc = sqlite3_load_extension(db.get(), ROWPACK_EXTENSION_PATH, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  EXPECT_EQ(db.load(), "");
  EXPECT_EQ(db.integer("select count(*) from pragma_function_list where name like 'zstd%'"), 31);
}

TEST(EntryPoint, NullRoutineTableFailsAndLeavesTheMessageUntouched) {
  Db db;  // loaded once, so the process table is bound
  char sentinel = 0;
  char* err = &sentinel;
  EXPECT_EQ(entry_point()(db.get(), &err, nullptr), SQLITE_ERROR);
  EXPECT_EQ(err, &sentinel);
}

TEST(EntryPoint, HostVersionIsChecked) {
  Db db;  // binds the full routine table first, as a real host load would
  struct Case {
    int (*version)();
    int rc;
    std::string message;
  };
  const Case cases[] = {
      {version_3049000, SQLITE_ERROR, "SQLite version mismatch: 3049000 < 3049001"},
      {nullptr, SQLITE_ERROR, "Some sqlite3_api_routines fields are null"},
      // Entries a host leaves null keep what the earlier load bound.
      {version_3049001, SQLITE_OK, ""},
  };
  for (const auto& c : cases) {
    Db fresh(":memory:", false);
    sqlite3_api_routines fake{};
    fake.malloc = sqlite3_malloc;
    fake.libversion_number = c.version;
    char* err = nullptr;
    EXPECT_EQ(entry_point()(fresh.get(), &err, &fake), c.rc) << c.message;
    EXPECT_EQ(err ? std::string(err) : std::string(), c.message);
    sqlite3_free(err);
    if (c.rc == SQLITE_OK) {
      EXPECT_EQ(fresh.integer("select count(*) from pragma_function_list where name like 'zstd%'"),
                31);
    }
  }
}

// Registration order, argument counts, kinds and flags as SQLite reports them.
TEST(EntryPoint, RegistersThirtyOneFunctionsWithTheirFlags) {
  Db db;
  auto rows = db.rows(
      "select name, narg, type, flags & 0x80800 from pragma_function_list "
      "where name like 'zstd%' order by name, narg");
  struct Expected {
    std::string name;
    int64_t narg;
    std::string type;
    int64_t flags;
  };
  const int64_t det = 0x800, direct = 0x80000;
  const std::vector<Expected> expected = {
      {"zstd_alter_transparent", 2, "s", direct},
      {"zstd_alter_transparent", 3, "s", direct},
      {"zstd_collect_training_samples", 0, "s", direct},
      {"zstd_compress", 1, "s", det},
      {"zstd_compress", 2, "s", det},
      {"zstd_compress", 3, "s", det},
      {"zstd_compress", 4, "s", det},
      {"zstd_compress_col", 4, "s", det},
      {"zstd_decompress", 2, "s", det},
      {"zstd_decompress", 3, "s", det},
      {"zstd_decompress", 4, "s", det},
      {"zstd_decompress_col", 4, "s", det},
      {"zstd_decompress_col", 7, "s", det},
      {"zstd_delete_dict", 1, "s", direct},
      {"zstd_delete_unused_dicts", 0, "s", direct},
      {"zstd_dict_in_use", 1, "s", 0},
      {"zstd_disable_transparent", 2, "s", direct},
      {"zstd_enable_transparent", 1, "s", direct},
      {"zstd_incremental_maintenance", 2, "s", direct},
      {"zstd_incremental_maintenance", 3, "s", direct},
      {"zstd_recompress_old_rows", 2, "s", direct},
      {"zstd_recompress_old_rows", 3, "s", direct},
      {"zstd_recompress_old_rows", 4, "s", direct},
      {"zstd_refresh_transparent", 1, "s", direct},
      {"zstd_report_write", 2, "s", 0},
      {"zstd_train_collected_samples", 0, "s", direct},
      {"zstd_train_collected_samples", 1, "s", direct},
      {"zstd_train_dict", 3, "a", direct},
      {"zstd_train_dict_and_save", 4, "a", direct},
      {"zstd_train_dict_and_save", 5, "a", direct},
      {"zstd_write_reports", 1, "s", direct},
  };
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0].bytes, expected[i].name);
    EXPECT_EQ(rows[i][1].integer, expected[i].narg) << expected[i].name;
    EXPECT_EQ(rows[i][2].bytes, expected[i].type) << expected[i].name;
    EXPECT_EQ(rows[i][3].integer, expected[i].flags) << expected[i].name;
  }
}

TEST(EntryPoint, ArgumentCountsWithoutRegistrationAreRefusedBySqlite) {
  Db db;
  for (const char* sql : {"select zstd_decompress(x'00')", "select zstd_compress(1,2,3,4,5)",
                          "select zstd_compress_col('a', 1, 2)"}) {
    SqlError e = db.error(sql);
    EXPECT_EQ(e.code, SQLITE_ERROR) << sql;
    EXPECT_NE(e.message.find("wrong number of arguments"), std::string::npos) << e.message;
  }
}

TEST(EntryPoint, DirectOnlyFunctionsAreRefusedInsideTriggersAndViews) {
  Db db;
  db.exec(
      "create table t(x); create table log(y);"
      "create trigger tr after insert on t begin "
      "  insert into log select zstd_enable_transparent('{}'); end;"
      "create view v as select zstd_incremental_maintenance(0, 1) as r;"
      "create view w as select zstd_compress('abc') as c;");
  EXPECT_NE(db.error("insert into t values (1)").message.find("unsafe use of"), std::string::npos);
  EXPECT_NE(db.error("select * from v").message.find("unsafe use of"), std::string::npos);
  // Deterministic functions may be used from views.
  EXPECT_EQ(db.value("select typeof(c) from w").bytes, "blob");
}

#if !defined(_WIN32)
// A program with two SQLite libraries (a Node program with better-sqlite3
// and node-sqlite3) loads rowpack into both: the second load is refused,
// and the first library's connections keep working, where binding the
// second's routines under them crashed the process.
TEST(EntryPoint, ASecondSqliteLibraryOfTheProcessIsRefused) {
  Db first;  // loaded through the library the tests link
  ASSERT_EQ(first.text("select zstd_decompress(zstd_compress('kept'), 1)"), "kept");

  // Another copy of that library, mapped apart from it and calling its own
  // functions (not the first's, which ELF would otherwise bind them to), as
  // another module's SQLite would be.
  Dl_info linked{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&sqlite3_libversion), &linked), 0);
  ScratchDir dir;
  const std::string copy = dir.path("libsqlite3-other.so");
  std::filesystem::copy_file(linked.dli_fname, copy);
  void* other = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  ASSERT_NE(other, nullptr) << dlerror();
  auto open = reinterpret_cast<decltype(&sqlite3_open)>(dlsym(other, "sqlite3_open"));
  auto enable = reinterpret_cast<decltype(&sqlite3_enable_load_extension)>(
      dlsym(other, "sqlite3_enable_load_extension"));
  auto load =
      reinterpret_cast<decltype(&sqlite3_load_extension)>(dlsym(other, "sqlite3_load_extension"));
  auto free_message = reinterpret_cast<decltype(&sqlite3_free)>(dlsym(other, "sqlite3_free"));
  auto close = reinterpret_cast<decltype(&sqlite3_close)>(dlsym(other, "sqlite3_close"));
  ASSERT_TRUE(open && enable && load && free_message && close);
  ASSERT_NE(reinterpret_cast<void*>(open), reinterpret_cast<void*>(&sqlite3_open));

  sqlite3* db = nullptr;
  ASSERT_EQ(open(":memory:", &db), SQLITE_OK);
  enable(db, 1);
  char* err = nullptr;
  EXPECT_EQ(load(db, ROWPACK_EXTENSION_PATH, nullptr, &err), SQLITE_ERROR);
  EXPECT_THAT(err != nullptr ? std::string(err) : std::string(),
              ::testing::HasSubstr("rowpack is loaded into another SQLite library of this process "
                                   "already"));
  free_message(err);
  close(db);
  EXPECT_EQ(first.text("select zstd_decompress(zstd_compress('still kept'), 1)"), "still kept");
  Db later;
  EXPECT_EQ(later.text("select zstd_decompress(zstd_compress('and new'), 1)"), "and new");
  dlclose(other);
}
#endif

}  // namespace
}  // namespace rowpack_test

// A dictionary id names a row of one database's _zstd_dicts, and what it
// names can change under a live connection: a rolled-back save hands the
// same id out again with other bytes, the backup API restores another
// database under the connection, and ATTACH puts several _zstd_dicts side by
// side. Values must always be compressed and read with what the id names in
// their own database at that moment; compact frames carry no checksum, so a
// wrong dictionary can decode into plausible but wrong text.
#include <fmt/format.h>

#include <filesystem>

#include "sqlite_fixture.h"
#include "zstd_support.h"

namespace rowpack_test {
namespace {

constexpr const char* kConfig =
    R"({"table":"docs","column":"body","dict_chooser":"'a'","compression_level":3,)"
    R"("min_dict_size_bytes_for_training":100,"dict_size_ratio":0.05})";

// Writes `records` as rows 1.. of docs (through the view once enabled) and of
// the plain table expected.
void write_rows(Db& db, const std::vector<std::string>& records, int64_t first_id = 1) {
  db.exec("begin");
  for (size_t i = 0; i < records.size(); ++i) {
    const int64_t id = first_id + static_cast<int64_t>(i);
    db.rows("insert or replace into docs (id, body) values (?, ?)", {id, records[i]});
    db.rows("insert or replace into expected (id, body) values (?, ?)", {id, records[i]});
  }
  db.exec("commit");
}

// docs, enabled for compression with one group, and its plain twin.
void make_docs(Db& db, uint32_t seed) {
  db.exec(
      "create table docs (id integer primary key, body text);"
      "create table expected (id integer primary key, body text);");
  write_rows(db, sample_records(300, seed));
  enable_ok(db, kConfig);
}

std::vector<Row> contents(Db& db, const std::string& table) {
  return db.rows("select id, body from " + table + " order by id");
}

// Every row of docs reads back as stored in expected, in schema `schema`.
void expect_intact(Db& db, const std::string& schema = "main") {
  const std::vector<Row> want = contents(db, schema + ".expected");
  ASSERT_EQ(want.size(), static_cast<size_t>(db.integer("select count(*) from " + schema +
                                                        "._docs_zstd where _body_dict > 0")));
  EXPECT_TRUE(contents(db, schema + ".docs") == want) << "schema " << schema;
}

TEST(DictionaryIdentity, ARolledBackDictionaryIsNotUsedByTheRetry) {
  ScratchDir dir;
  const std::string path = dir.path("docs.db");
  {
    Db db(path);
    make_docs(db, 31);
    db.exec("begin");
    maintain_ok(db);
    EXPECT_EQ(db.integer("select max(id) from _zstd_dicts"), 1);
    expect_intact(db);  // the decoder prepares the doomed dictionary too
    db.exec("rollback");

    // Other rows, so that the retry trains other bytes under the same id.
    write_rows(db, sample_records(300, 32));
    maintain_ok(db);
    EXPECT_EQ(db.integer("select max(id) from _zstd_dicts"), 1);
    expect_intact(db);
  }
  Db fresh(path);
  expect_intact(fresh);
}

TEST(DictionaryIdentity, ADatabaseRestoredUnderALiveConnectionKeepsItsDictionaries) {
  ScratchDir dir;
  const std::string live_path = dir.path("live.db");
  Db source(dir.path("source.db"));
  make_docs(source, 41);
  maintain_ok(source);

  Db live(live_path);
  make_docs(live, 42);
  maintain_ok(live);
  expect_intact(live);  // both caches now hold live's dictionary 1

  sqlite3_backup* backup = sqlite3_backup_init(live.get(), "main", source.get(), "main");
  ASSERT_NE(backup, nullptr) << sqlite3_errmsg(live.get());
  EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
  EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);

  expect_intact(live);
  write_rows(live, sample_records(40, 43), 1001);
  maintain_ok(live);
  expect_intact(live);
  Db fresh(live_path);
  expect_intact(fresh);
}

void restore(Db& into, Db& from) {
  sqlite3_backup* backup = sqlite3_backup_init(into.get(), "main", from.get(), "main");
  ASSERT_NE(backup, nullptr) << sqlite3_errmsg(into.get());
  EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
  EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
}

// A connection that reads one value per statement reuses what it looked up
// for the statement before. Another connection restores, under it, a copy of
// the database (same view tag) whose dictionary 1 has other bytes: the
// values must be read with the dictionary the database holds now.
TEST(DictionaryIdentity, PointReadsFollowADatabaseRestoredByAnotherConnection) {
  ScratchDir dir;
  // Saving a dictionary anywhere in the process drops what the reader
  // remembers: both databases are made before it reads.
  Db first(dir.path("first.db"));
  make_docs(first, 61);
  maintain_ok(first);
  Db second(dir.path("second.db"));
  restore(second, first);
  second.exec(
      "update _docs_zstd set body = null, _body_dict = null;"
      "delete from _zstd_dicts where id > 0;"
      "update sqlite_sequence set seq = 0 where name = '_zstd_dicts';");
  write_rows(second, sample_records(300, 62));
  maintain_ok(second);
  ASSERT_NE(first.value("select dict from _zstd_dicts where id = 1"),
            second.value("select dict from _zstd_dicts where id = 1"));

  const std::string live_path = dir.path("live.db");
  Db live(live_path);
  Db reader(live_path);
  for (Db* source : {&first, &second, &first}) {
    restore(live, *source);
    for (int64_t id = 1; id <= 12; ++id) {
      EXPECT_EQ(reader.value("select body from docs where id = ?", {id}),
                reader.value("select body from expected where id = ?", {id}))
          << "restored from " << sqlite3_db_filename(source->get(), "main") << ", row " << id;
    }
  }
}

// Another connection gives dictionary 1 other bytes between two chunks of
// one maintenance call (in the WAL hook, right after the first chunk
// commits). The values compressed after that must read back with the bytes
// the id names now, as zstd_compress_col would have compressed them.
struct SwapAfterFirstCommit {
  Db* other = nullptr;
  std::string dict;
  int64_t compressed_before = -1;  // rows the first chunk compressed
};

int swap_dictionary(void* arg, sqlite3*, const char*, int) {
  auto* swap = static_cast<SwapAfterFirstCommit*>(arg);
  if (swap->compressed_before < 0) {
    swap->compressed_before =
        swap->other->integer("select count(*) from _docs_zstd where _body_dict = 1");
    swap->other->rows("update _zstd_dicts set dict = ? where id = 1", {BlobParam{swap->dict}});
  }
  return SQLITE_OK;
}

TEST(DictionaryIdentity, ADictionaryChangedBetweenChunksIsUsedByTheNextChunk) {
  ScratchDir dir;
  const std::string path = dir.path("docs.db");
  Db db(path);
  db.exec(
      "pragma journal_mode=wal;"
      "create table docs (id integer primary key, body text);"
      "create table expected (id integer primary key, body text);");
  write_rows(db, sample_records(300, 71));
  enable_ok(db, R"({"table":"docs","column":"body","dict_chooser":"'a'","compression_level":3,)"
                R"("incremental_compression_step_bytes":3000})");
  const std::string other_records = [&] {
    Db scratch;
    scratch.exec("create table r (body text)");
    for (const std::string& record : sample_records(300, 72)) {
      scratch.rows("insert into r values (?)", {record});
    }
    return scratch.value("select zstd_train_dict(body, 4000, 300) from r").bytes;
  }();
  db.rows("select zstd_train_dict_and_save(body, 4000, 300, 'a') from expected");

  Db other(path);
  SwapAfterFirstCommit swap{&other, other_records};
  sqlite3_wal_hook(db.get(), swap_dictionary, &swap);
  maintain_ok(db);
  sqlite3_wal_hook(db.get(), nullptr, nullptr);

  ASSERT_GT(swap.compressed_before, 0);
  ASSERT_LT(swap.compressed_before, 300);
  ASSERT_EQ(db.value("select dict from _zstd_dicts where id = 1").bytes, other_records);
  // Chunks go in rowid order: the first chunk's rows are the lowest ids,
  // compressed with the bytes that were replaced under them.
  const std::string later = fmt::format(" where id > {} order by id", swap.compressed_before);
  EXPECT_EQ(db.integer("select count(*) from _docs_zstd where _body_dict = 1"), 300);
  EXPECT_TRUE(db.rows("select id, body from docs" + later) ==
              db.rows("select id, body from expected" + later));
}

// Two database files, each with its own dictionary 1 and a view carrying the
// file's tag in the form the generated views use.
class AttachedDatabases : public ::testing::Test {
 protected:
  static constexpr const char* kTags[2] = {"rowpack-db:5b1f0c77a2e1", "rowpack-db:0d9e4b3316f8"};

  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      paths_[i] = dir_.path(fmt::format("db{}.db", i));
      Db db(paths_[i]);
      make_docs(db, 51 + static_cast<uint32_t>(i));
      maintain_ok(db);
      db.exec(fmt::format(
          "create view tagged as select id, zstd_decompress_col(body, 1, _body_dict, true, '{}', "
          "'docs.body', rowid) as body from _docs_zstd",
          kTags[i]));
    }
  }

  void attach(Db& db, const std::string& path, const std::string& name) {
    db.rows("attach ? as " + name, {path});
  }

  static std::string copy_file(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to);
    return to;
  }

  ScratchDir dir_;
  std::string paths_[2];
};

TEST_F(AttachedDatabases, EachValueIsReadWithItsOwnDatabasesDictionary) {
  for (int main_index = 0; main_index < 2; ++main_index) {
    SCOPED_TRACE(fmt::format("db{} is main", main_index));
    Db db(paths_[main_index]);
    attach(db, paths_[1 - main_index], "other");
    for (const char* schema : {"main", "other"}) {
      EXPECT_TRUE(contents(db, fmt::format("{}.tagged", schema)) ==
                  contents(db, fmt::format("{}.expected", schema)))
          << schema;
    }
    // Without a tag, ids name main's dictionaries, as they always did.
    EXPECT_TRUE(db.rows("select id, zstd_decompress_col(body, 1, _body_dict, 1) from "
                        "main._docs_zstd order by id") == contents(db, "main.expected"));
  }
}

TEST_F(AttachedDatabases, WithoutATagIdsNameTheFirstDictionaryTableOfUnqualifiedNames) {
  const std::string untagged =
      "select id, zstd_decompress_col(body, 1, _body_dict, 1) from {}._docs_zstd order by id";
  const std::string unknown_tag =
      "select id, zstd_decompress_col(body, 1, _body_dict, 1, 'rowpack-db:nowhere', 'docs.body', "
      "rowid) from {}._docs_zstd order by id";
  for (int first = 0; first < 2; ++first) {
    SCOPED_TRACE(fmt::format("db{} attached first", first));
    Db db;  // a main database without _zstd_dicts
    attach(db, paths_[first], "a1");
    attach(db, paths_[1 - first], "a2");
    EXPECT_TRUE(db.rows(fmt::format(fmt::runtime(untagged), "a1")) == contents(db, "a1.expected"));
    EXPECT_TRUE(db.rows(fmt::format(fmt::runtime(unknown_tag), "a1")) ==
                contents(db, "a1.expected"));
    // temp comes before every other database.
    db.exec("create temp table _zstd_dicts as select * from a2._zstd_dicts");
    EXPECT_TRUE(db.rows(fmt::format(fmt::runtime(untagged), "a2")) == contents(db, "a2.expected"));
    EXPECT_TRUE(db.rows(fmt::format(fmt::runtime(unknown_tag), "a2")) ==
                contents(db, "a2.expected"));
  }
}

TEST_F(AttachedDatabases, ATagInSeveralDatabasesNeedsTheSameDictionaryInAll) {
  const std::string twin = copy_file(paths_[0], dir_.path("twin.db"));
  const std::string changed = copy_file(paths_[0], dir_.path("changed.db"));
  {
    Db db(changed);
    Db other(paths_[1]);
    db.rows("update _zstd_dicts set dict = ? where id = 1",
            {BlobParam{other.value("select dict from _zstd_dicts where id = 1").bytes}});
  }

  Db db(paths_[0]);
  EXPECT_TRUE(contents(db, "tagged") == contents(db, "expected"));
  // A database without dictionaries that repeats the tag changes nothing.
  db.exec(fmt::format("create temp view tag_copy as select '{}' as tag", kTags[0]));
  EXPECT_TRUE(contents(db, "tagged") == contents(db, "expected"));
  attach(db, twin, "copy");
  EXPECT_TRUE(contents(db, "tagged") == contents(db, "expected"));
  EXPECT_TRUE(contents(db, "copy.tagged") == contents(db, "expected"));

  db.exec("detach copy");
  attach(db, changed, "copy");
  const SqlError e = db.error("select body from tagged where id = 2");
  EXPECT_EQ(e.code, kConstraintFunction);
  EXPECT_EQ(e.message, fmt::format("cannot decompress docs.body of the row with rowid 2\n\n"
                                   "Caused by:\n"
                                   "    0: load dict\n"
                                   "    1: dictionary id=1 is ambiguous: the databases main, copy "
                                   "hold views tagged '{}' and their dictionaries with that id "
                                   "differ",
                                   kTags[0]));
}

TEST(DictionaryIdentity, ViewColumnFailuresNameTheValue) {
  Db db;
  store_dictionary(db, train_dictionary(sample_records(300, 61)));
  struct Case {
    const char* args;  // value, text flag, dict, compact, tag, location, rowid
    std::string message;
    bool prefix = false;
  };
  const Case cases[] = {
      {"'abc', 1, 1, true, 'rowpack-db:t', 'docs.body', 42",
       "cannot decompress docs.body of the row with rowid 42\n\nCaused by:\n"
       "    zstd_decompress expects blob as input, got Text"},
      {"x'00112233445566778899', 1, -1, true, 'rowpack-db:t', 'docs.body', NULL",
       "cannot decompress docs.body of the row with rowid NULL\n\nCaused by:\n"
       "    0: decoding\n    1: ",
       true},
      {"x'0011', 0, 999, true, 'rowpack-db:t', 'notes.text', -7",
       "cannot decompress notes.text of the row with rowid -7\n\nCaused by:\n"
       "    0: load dict\n    1: getting dict with id=999 from _zstd_dicts\n"
       "    2: Query returned no rows"},
      {"x'0011', 0, 1, true, 5, 'docs.body', 3",
       "cannot decompress docs.body of the row with rowid 3\n\nCaused by:\n"
       "    0: db_tag argument\n    1: Invalid function parameter type Integer at index 4"},
  };
  for (const auto& c : cases) {
    const std::string sql = std::string("select zstd_decompress_col(") + c.args + ")";
    const SqlError e = db.error(sql);
    EXPECT_EQ(e.code, kConstraintFunction) << sql;
    if (c.prefix) {
      EXPECT_EQ(e.message.rfind(c.message, 0), 0u) << sql << " gave " << e.message;
    } else {
      EXPECT_EQ(e.message, c.message) << sql;
    }
  }
  // Values that were never compressed come back as they are, whatever the rest.
  EXPECT_EQ(db.value("select zstd_decompress_col(5, 'x', NULL, 'y', 1, 2, 3)"), int_value(5));
  EXPECT_EQ(db.value("select zstd_decompress_col('t', 1, NULL, true, 'tag', 'docs.body', 1)"),
            text_value("t"));
}

}  // namespace
}  // namespace rowpack_test

// Leaving and changing compression with the rowpack command: decompress,
// refresh, a dropped compressed table, and a second compress that asks for
// other settings.
#include <string>

#include "tool_fixture.h"

namespace {

using rowpack_test::contains;
using rowpack_test::run_tool;
using rowpack_test::run_tool_split;
using rowpack_test::SplitRun;
using rowpack_test::ToolRun;
using rowpack_test::ToolTest;

// Every column of docs against the copy taken before compressing, by value
// and storage class; and no row missing on either side.
constexpr const char* kMismatches =
    "select (select count(*) from docs) - (select count(*) from originals) + "
    "(select count(*) from docs d join originals o using (id) where "
    " d.body is not o.body or typeof(d.body) != typeof(o.body) or "
    " d.note is not o.note or typeof(d.note) != typeof(o.note) or d.n is not o.n)";

// One entry per column: for id, the position 0, the name, the type, not-null 0, '-' for no default
// and key position 1. Without coalesce a missing default would make the whole entry null, and
// group_concat would silently drop the column. The quotes are needed because notnull is also an
// SQLite operator.
constexpr const char* kTableInfo =
    "select group_concat(cid || ' ' || name || ' ' || type || ' ' || \"notnull\" || ' ' || "
    "coalesce(dflt_value, '-') || ' ' || pk, '; ') from pragma_table_info('docs')";

// Everything in the schema but the extension's own tables.
constexpr const char* kUserObjects =
    "select group_concat(type || ' ' || name || ' on ' || tbl_name, ', ') from (select * from "
    "sqlite_master where tbl_name not in ('_zstd_dicts', '_zstd_configs', '_zstd_group_dicts', "
    "'_zstd_maintenance_dicts', 'sqlite_sequence') "
    "order by name)";

// Compresses two columns of one table and takes them back one at a time, because the two steps end
// differently: after the first docs must still be a view over the backing table, after the second
// a table again. The state before compressing is the measure for the end.
TEST_F(ToolTest, DecompressGivesBackEveryValueAndThePlainTable) {
  // 400 generated rows and six special ones: null, empty text, a blob that begins with a zero
  // byte, two numbers and non-ASCII text. The column's text affinity turns 42 and 1.5 into text on
  // insert, so typeof sees null, text and blob. The last literal is split after \xb6 because the d
  // and e that follow would otherwise be read as further hex digits of the escape.
  run_sql(
      "create table docs(id integer primary key, body text, note text not null default 'n/a', "
      "  n integer);"
      "create index docs_n on docs(n);"
      "with recursive i(k) as (select 1 union all select k + 1 from i where k < 400) "
      "insert into docs select k, 'request ' || k || ' served from cache ' || (k % 7) || "
      "  ' in ' || (k % 90) || ' ms by the catalogue service', "
      "  'note ' || (k % 13) || ' of the nightly import job', k from i;"
      "insert into docs values (401, null, '', 1), (402, '', 'x', 2), "
      "  (403, x'00ff10802a', 'blob beside', 3), (404, 42, 'int', 4), (405, 1.5, 'real', 5), "
      "  (406, 'h\xc3\xa9llo \xc3\xbcnic\xc3\xb6"
      "de', 'text', 6);"
      "create table originals as select * from docs;",
      false);
  // Taken before the first compress and without the extension, to be compared at the end with what
  // plain SQLite finds then.
  const std::string info_before = query(kTableInfo, false);
  const std::string objects_before = query(kUserObjects, false);

  // Values this short compress to more than they are without a
  // dictionary: --force, since the way back is what is tested.
  for (const char* column : {"body", "note"}) {
    ToolRun r = run_tool("compress " + path_ + " docs " + column + " --level 3 --force");
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // 400 + 6 rows: note is never null, so each row must carry a dictionary mark, which is null
  // while a row is pending.
  ASSERT_EQ(query("select count(*) from _docs_zstd where _note_dict is not null"), "406");

  ToolRun first = run_tool("decompress " + path_ + " docs body");
  ASSERT_EQ(first.exit_code, 0) << first.output;
  EXPECT_TRUE(
      contains(first.output, "decompressed docs.body; other columns of docs stay compressed"))
      << first.output;
  // The view has to stay while note is compressed, because its readers still need the values
  // decompressed. Only what belonged to body, its dictionary column, leaves the backing table.
  EXPECT_EQ(query("select type from sqlite_master where name = 'docs'"), "view");
  EXPECT_EQ(query("select count(*) from pragma_table_info('_docs_zstd') where name = '_body_dict'"),
            "0");
  // Taking body back must not touch the sibling column: the same 406 rows are still marked as
  // compressed.
  EXPECT_EQ(query("select count(*) from _docs_zstd where _note_dict is not null"), "406");
  EXPECT_EQ(query(kMismatches), "0");

  ToolRun last = run_tool("decompress " + path_ + " docs note");
  ASSERT_EQ(last.exit_code, 0) << last.output;
  EXPECT_TRUE(contains(last.output, "decompressed docs.note; docs is a plain table again"))
      << last.output;
  EXPECT_TRUE(contains(last.output, "reclaimed free space with VACUUM")) << last.output;
  EXPECT_TRUE(contains(last.output, "file size: ")) << last.output;

  // Plain SQLite, without the extension, reads it as it was.
  EXPECT_EQ(query("select type from sqlite_master where name = 'docs'", false), "table");
  // Equal lists mean that the view, its triggers and the backing table are gone and that the index
  // docs_n is there again under the table's own name.
  EXPECT_EQ(query(kUserObjects, false), objects_before);
  EXPECT_EQ(query(kTableInfo, false), info_before);
  // Read without the extension, so a value left compressed would show up as a mismatch instead of
  // being decompressed on the way.
  EXPECT_EQ(query(kMismatches, false), "0");
  EXPECT_EQ(query("pragma integrity_check", false), "ok");
  // The extension's tables themselves remain in the file, which is why the list of user objects
  // leaves them out; what must be gone is the column's configuration.
  EXPECT_EQ(query("select count(*) from _zstd_configs", false), "0");
}

TEST_F(ToolTest, RefreshShowsAColumnAddedToTheBackingTable) {
  make_docs(200);
  ToolRun compress = run_tool("compress " + path_ + " docs body --level 3");
  ASSERT_EQ(compress.exit_code, 0) << compress.output;
  // The column goes to the backing table, behind the view's back: the view lists its columns
  // itself and knows nothing of this one until it is rebuilt.
  run_sql("alter table _docs_zstd add column extra integer");

  sqlite3* db = open(true);
  sqlite3_stmt* stmt = nullptr;
  // Preparing is enough for the check, since SQLite resolves column names when it compiles a
  // statement. A failed prepare leaves stmt null, and finalizing null does nothing.
  EXPECT_NE(sqlite3_prepare_v2(db, "select extra from docs", -1, &stmt, nullptr), SQLITE_OK)
      << "the view already shows the new column before the refresh";
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  ToolRun refresh = run_tool("refresh " + path_ + " docs");
  ASSERT_EQ(refresh.exit_code, 0) << refresh.output;
  EXPECT_TRUE(contains(refresh.output, "rebuilt the view and triggers of docs")) << refresh.output;

  // Writes to a view go through its triggers, so the insert and the update each show that the
  // rebuilt triggers carry the new column.
  run_sql(
      "insert into docs(id, body, n, extra) values (1001, 'written after the refresh', 0, 7);"
      "update docs set extra = 5 where id = 1;");
  EXPECT_EQ(query("select group_concat(id || '=' || extra) from docs where extra is not null"),
            "1=5,1001=7");
  // The join passes over row 1001, which has no original; its body is compared by itself further
  // down.
  EXPECT_EQ(query("select count(*) from docs d join originals o using (id) "
                  "where d.body is not o.body"),
            "0");
  // Maintenance must cope with the wider table too: the 200 first rows and the one inserted since
  // make 201, none of them pending.
  ToolRun maintain = run_tool("maintain " + path_);
  EXPECT_EQ(maintain.exit_code, 0) << maintain.output;
  ToolRun status = run_tool("status " + path_);
  EXPECT_TRUE(contains(status.output, "docs.body: 201 rows, 0 pending")) << status.output;
  EXPECT_EQ(query("select body from docs where id = 1001"), "written after the refresh");

  // A rename needs the view out of the way; status points at the refresh.
  run_sql("drop view docs; alter table _docs_zstd rename column n to m;");
  // A missing view is a state to report, not a failure of status: the exit code stays 0 and the
  // line names the command that mends it.
  status = run_tool("status " + path_);
  EXPECT_EQ(status.exit_code, 0) << status.output;
  EXPECT_TRUE(
      contains(status.output,
               "the view docs is missing: rebuild it with: rowpack refresh " + path_ + " docs"))
      << status.output;
  // With no view to start from, refresh has to take the columns from the backing table; that is
  // how the renamed column m gets into the new view. Row 1001 was inserted with n = 0, hence the 0
  // below.
  refresh = run_tool("refresh " + path_ + " docs");
  ASSERT_EQ(refresh.exit_code, 0) << refresh.output;
  EXPECT_EQ(query("select m || ' ' || body from docs where id = 1001"),
            "0 written after the refresh");
}

// A migration's statement, as written for the plain table: --dry-run
// prints what it would run and changes nothing; the run itself changes the
// table and keeps its compressed values as stored.
TEST_F(ToolTest, AlterChangesTheSchemaAsOnThePlainTable) {
  make_docs(200);
  ToolRun compress = run_tool("compress " + path_ + " docs body --level 3");
  ASSERT_EQ(compress.exit_code, 0) << compress.output;
  const std::string schema = "select group_concat(sql, ';') from sqlite_master";
  // The hex of the stored bytes, not the decompressed text: a column that was decompressed and
  // compressed again could read back the same and still differ here.
  const std::string stored_before = query("select group_concat(hex(body)) from _docs_zstd");
  const std::string schema_before = query(schema, false);

  const std::string rename = " docs \"alter table docs rename column body to content\"";
  ToolRun dry = run_tool("alter " + path_ + rename + " --dry-run");
  ASSERT_EQ(dry.exit_code, 0) << dry.output;
  // The dictionary column and the stored configuration both name the column they belong to, so
  // they must follow when body becomes content. The statement is written for a table named docs,
  // and the view holds that name until the first step drops it.
  for (const char* step :
       {"drop view `docs`", "alter table docs rename column body to content",
        "alter table `docs` rename column `_body_dict` to `_content_dict`",
        "update _zstd_configs set config = json_set(config, '$.column', 'content')"}) {
    EXPECT_TRUE(contains(dry.output, step)) << step << " in " << dry.output;
  }
  EXPECT_EQ(query(schema, false), schema_before);

  ToolRun run = run_tool("alter " + path_ + rename);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_TRUE(contains(run.output, "changed docs")) << run.output;
  // The same bytes under the new name: the rename moved no value through the compressor.
  EXPECT_EQ(query("select group_concat(hex(content)) from _docs_zstd"), stored_before);
  EXPECT_EQ(query("select count(*) from docs d join originals o using (id) "
                  "where d.content is not o.body"),
            "0");

  // An index on the backing table would hold compressed bytes, not the text that a query on docs
  // compares with, so the command refuses it with exit code 1. A command line that lacks the SQL
  // is a usage error and ends with 2.
  ToolRun refused = run_tool("alter " + path_ + " docs \"create index docs_c on docs(content)\"");
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_TRUE(contains(refused.output, "uses the compressed column content")) << refused.output;
  ToolRun usage = run_tool("alter " + path_ + " docs");
  EXPECT_EQ(usage.exit_code, 2) << usage.output;
  EXPECT_TRUE(contains(usage.output, "alter needs DB TABLE SQL")) << usage.output;
}

// Drops a compressed table by hand, so that its configuration stays behind, and follows what each
// command makes of the leftover: status lists it, maintain works past it, compress refuses it, and
// decompress removes it.
TEST_F(ToolTest, ADroppedCompressedTableIsListedAndRemovableWhileOthersKeepWorking) {
  make_docs(200);
  run_sql(
      "create table old(id integer primary key, t text);"
      "insert into old select id, body from originals where id <= 50;",
      false);
  for (const char* target : {" docs body", " old t"}) {
    ToolRun r = run_tool("compress " + path_ + target + " --level 3");
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // Plain SQL tells the extension nothing, so the configuration of old.t survives both drops.
  run_sql("drop view old; drop table _old_zstd;");
  // Work for maintenance beside the leftover configuration.
  run_sql("insert into docs(id, body, n) select id + 1000, body, 0 from originals where id <= 50");

  // This one string serves twice: as the advice that status and compress must print, and, without
  // its first word, as the command run below. So the test shows that the printed advice works when
  // followed literally.
  const std::string removal = "rowpack decompress " + path_ + " old t";
  ToolRun status = run_tool("status " + path_);
  ASSERT_EQ(status.exit_code, 0) << status.output;
  EXPECT_TRUE(contains(status.output, "old.t: table is gone")) << status.output;
  EXPECT_TRUE(contains(status.output, removal)) << status.output;
  // 200 compressed rows and the 50 just inserted; the new ones stay pending until maintain runs.
  EXPECT_TRUE(contains(status.output, "docs.body: 250 rows, 50 pending")) << status.output;

  // The configuration without a table must neither fail the run nor keep it from the pending rows
  // of docs.
  ToolRun maintain = run_tool("maintain " + path_);
  EXPECT_EQ(maintain.exit_code, 0) << maintain.output;
  EXPECT_TRUE(contains(run_tool("status " + path_).output, "docs.body: 250 rows, 0 pending"));

  // While the old configuration stands, a new compress of old.t is refused, and the message gives
  // the command that clears it.
  ToolRun compress = run_tool("compress " + path_ + " old t");
  EXPECT_EQ(compress.exit_code, 1) << compress.output;
  EXPECT_TRUE(contains(compress.output, removal)) << compress.output;

  ToolRun remove = run_tool(removal.substr(std::string("rowpack ").size()));
  ASSERT_EQ(remove.exit_code, 0) << remove.output;
  EXPECT_TRUE(contains(remove.output, "removed the configuration of old.t")) << remove.output;
  status = run_tool("status " + path_);
  EXPECT_EQ(status.exit_code, 0) << status.output;
  EXPECT_FALSE(contains(status.output, "old.t")) << status.output;

  // The name is free again.
  run_sql("create table old(id integer primary key, t text); insert into old values (1, 'again');",
          false);
  // One value of five bytes grows: --force.
  ToolRun again = run_tool("compress " + path_ + " old t --level 3 --force");
  EXPECT_EQ(again.exit_code, 0) << again.output;
  // Reads through the new view: the old configuration left nothing behind that disturbs a table of
  // the same name.
  EXPECT_EQ(query("select t from old"), "again");
}

TEST_F(ToolTest, CompressRefusesOtherSettingsForACompressedColumn) {
  make_docs(100);
  ToolRun first = run_tool("compress " + path_ + " docs body --chooser \"'all'\" --level 3");
  ASSERT_EQ(first.exit_code, 0) << first.output;
  // Kept to show at the end that neither the refused runs nor the accepted ones changed the
  // settings.
  const std::string config = query("select group_concat(config) from _zstd_configs", false);

  struct Case {
    std::string options;
    int exit_code;
  };
  // An option that is given must match the stored one; an option left out is not compared. So
  // --chooser 'all' alone passes, and so does the bare command, although on a fresh column it
  // would pick a chooser of its own. In the third case the level agrees, and the chooser alone is
  // enough to refuse.
  const Case cases[] = {
      {"--level 5", 1},
      {"--chooser \"'other'\"", 1},
      {"--level 3 --chooser \"'[nodict]'\"", 1},
      {"--level 3 --chooser \"'all'\"", 0},
      {"--chooser \"'all'\"", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    ToolRun r = run_tool("compress " + path_ + " docs body " + c.options);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.options << "\n" << r.output;
    if (c.exit_code == 0) {
      EXPECT_TRUE(contains(r.output, "already compressed; compressing pending rows")) << r.output;
    } else {
      EXPECT_TRUE(contains(r.output,
                           "docs.body is already compressed with --level 3 --chooser "
                           "\"'all'\""))
          << c.options << "\n"
          << r.output;
      // The refusal also names the way to other settings, which is to decompress the column first
      // and compress it anew.
      EXPECT_TRUE(contains(r.output, "rowpack decompress " + path_ + " docs body"))
          << c.options << "\n"
          << r.output;
    }
  }
  EXPECT_EQ(query("select group_concat(config) from _zstd_configs", false), config);
}

// Two tables share the dictionary of one group; clean removes it only once
// no value of either uses it, and the values read back all along.
TEST_F(ToolTest, CleanRemovesOnlyDictionariesThatNoValueUses) {
  make_docs(4000);
  run_sql(
      "create table notes(id integer primary key, body text, n integer);"
      "insert into notes select id, body, n from docs",
      false);
  for (const char* table : {"docs", "notes"}) {
    ToolRun r = run_tool("compress " + path_ + " " + table + " body --level 3 --chooser \"'all'\"");
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  // Dictionaries belong to the group's key, not to a table: both choosers yield 'all', so the
  // second compress takes the dictionary the first one trained.
  ASSERT_EQ(query("select count(*) from _zstd_dicts where id > 0"), "1");
  // Every row of notes depends on the shared dictionary, which makes removing it after docs alone
  // is decompressed a loss of data.
  ASSERT_EQ(query("select count(*) from _notes_zstd where _body_dict > 0"), "4000");

  ToolRun decompressed = run_tool("decompress " + path_ + " docs body");
  ASSERT_EQ(decompressed.exit_code, 0) << decompressed.output;
  ToolRun in_use = run_tool("clean " + path_);
  EXPECT_EQ(in_use.exit_code, 0) << in_use.output;
  EXPECT_TRUE(contains(in_use.output, "removed 0 dictionaries that no value uses; 1 kept"))
      << in_use.output;
  // Reading the values back is the real proof: without their dictionary they could not be
  // decompressed.
  EXPECT_EQ(query("select count(*) from notes n join originals o using (id) "
                  "where n.body is not o.body"),
            "0");

  // With the second table decompressed as well, the last use of the dictionary is gone, and the
  // next clean may take it.
  decompressed = run_tool("decompress " + path_ + " notes body");
  ASSERT_EQ(decompressed.exit_code, 0) << decompressed.output;
  ToolRun unused = run_tool("clean " + path_);
  EXPECT_EQ(unused.exit_code, 0) << unused.output;
  EXPECT_TRUE(contains(unused.output, "removed 1 dictionary that no value uses; 0 kept"))
      << unused.output;
  EXPECT_EQ(query("select count(*) from _zstd_dicts where id > 0"), "0");
  EXPECT_EQ(query("select count(*) from docs d join originals o using (id) "
                  "where d.body is not o.body"),
            "0");
}

// A dictionary that the application saved for the value functions, with
// values compressed with it in a table of its own, outlives clean, which
// says so; only maintenance's dictionary goes.
TEST_F(ToolTest, CleanKeepsTheDictionariesOfTheValueFunctions) {
  make_docs(4000);
  ToolRun compressed = run_tool("compress " + path_ + " docs body --level 3");
  ASSERT_EQ(compressed.exit_code, 0) << compressed.output;
  ASSERT_EQ(query("select count(*) from _zstd_dicts where id > 0"), "1");
  // Maintenance's dictionary has id 1, so the one saved here gets id 2, and zstd_compress names
  // that id as its last argument. The table packed is an ordinary one with no configuration, so
  // nothing tells clean that its values need dictionary 2.
  run_sql(
      "select zstd_train_dict_and_save(body, 8000, 1000, 'logs') from originals;"
      "create table packed as select id, zstd_compress(body, 3, 2) as z from originals;");
  // Counts the packed values that don't come back as they were. It is run once before clean, to
  // show that the set-up is sound, and once after.
  const std::string unreadable =
      "select count(*) from packed p join originals o using (id) where "
      "zstd_decompress(p.z, 1, 2) is not o.body";
  ASSERT_EQ(query(unreadable), "0");
  // Nor does recompress count it among those that clean would remove.
  ToolRun recompressed = run_tool("recompress " + path_);
  EXPECT_EQ(recompressed.exit_code, 0) << recompressed.output;
  EXPECT_TRUE(contains(recompressed.output, "0 rows compressed again")) << recompressed.output;
  EXPECT_FALSE(contains(recompressed.output, "no value uses")) << recompressed.output;

  // Takes away the last use of dictionary 1, so that clean meets one unused dictionary of each
  // kind.
  ToolRun decompressed = run_tool("decompress " + path_ + " docs body");
  ASSERT_EQ(decompressed.exit_code, 0) << decompressed.output;
  ToolRun clean = run_tool("clean " + path_);
  EXPECT_EQ(clean.exit_code, 0) << clean.output;
  EXPECT_TRUE(contains(clean.output,
                       "removed 1 dictionary that no value uses; 1 kept\n"
                       "1 of them was saved for the value functions or by an earlier version, not "
                       "by maintenance: clean never removes such a dictionary (select "
                       "zstd_delete_dict(ID) deletes one)\n"))
      << clean.output;
  // The id shows which of the two was kept, which the counts in the message leave open.
  EXPECT_EQ(query("select group_concat(id) from _zstd_dicts where id > 0"), "2");
  EXPECT_EQ(query(unreadable), "0");
}

}  // namespace

// A group whose data drifts: status shows the group and its new dictionary,
// recompress moves the drifted rows that maintenance compressed before it
// noticed, and clean then removes nothing that a value uses.
TEST_F(ToolTest, StatusShowsGroupsAndRecompressMovesRowsOfTheEarlierDictionary) {
  // Service logs first, then invoices: two vocabularies.
  const auto rows_of = [](int from, int to, bool invoices) {
    // Builds an insert for the ids from and to inclusive: the recursion goes on while value is
    // below to, so (3001, 3200) gives 200 rows. Each body is computed from its id alone, which
    // lets the end of the test work out the expected text again without a copy of the table.
    return "insert into docs(id, body) select value, " +
           std::string(invoices
                           ? "printf('invoice %d for customer %d: amount %d.%02d EUR, paid on "
                             "2026-%02d-%02d, street %d Lisboa, postcode %05d, tax %d%%', value, "
                             "value * 7 % 997, value % 5000, value % 100, value % 12 + 1, value % "
                             "28 + 1, value % 300, value * 13 % 99999, value % 25)"
                           : "printf('{\"service\":\"checkout\",\"path\":\"/api/v2/items/%d\","
                             "\"status\":%d,\"latency_ms\":%d,\"region\":\"eu-west-%d\","
                             "\"agent\":\"curl/8.5\"}', value, 200 + value % 3, value * 37 % "
                             "1000, value % 4)") +
           " from (with recursive n(value) as (select " + std::to_string(from) +
           " union all select value + 1 from n where value < " + std::to_string(to) +
           ") select value from n)";
  };
  // The 3000 log lines go in while docs is still a plain table and the column is enabled after
  // them, so dictionary 1 is trained before any invoice exists.
  run_sql("create table docs(id integer primary key, body text);" + rows_of(1, 3000, false) +
              ";select zstd_enable_transparent('{\"table\": \"docs\", \"column\": \"body\", "
              "\"compression_level\": 3, \"dict_chooser\": \"''all''\", "
              "\"min_dict_size_bytes_for_training\": 1000, \"dict_size_ratio\": 0.01}')",
          true);
  ASSERT_EQ(run_tool("maintain " + path_ + " --until-done").exit_code, 0);
  // Each retraining is announced on standard error (group, why, sizes)
  // and listed in the JSON document.
  std::string announced;
  std::string documents;
  // 20 batches of 200 cover the ids 3001 to 7000. Maintenance runs after each, so the early
  // invoices are compressed with the dictionary of the logs before the drift is noticed; they are
  // the rows that recompress has to move later. The output is gathered over all batches because
  // the test doesn't fix which one brings the retraining.
  for (int batch = 0; batch < 20; ++batch) {
    const int first = 3001 + batch * 200;
    run_sql(rows_of(first, first + 199, true), true);
    SplitRun m = run_tool_split("maintain " + path_ + " --json", dir_.path("err"));
    ASSERT_EQ(m.exit_code, 0) << m.out << m.err;
    announced += m.err;
    documents += m.out;
  }
  // Two means one retraining: the drift was noticed, and the new dictionary then served the
  // remaining invoices without another.
  ASSERT_EQ(query("select count(*) from _zstd_dicts where id > 0"), "2");
  EXPECT_TRUE(contains(announced, "retrained group 'all' (its recent values compressed "))
      << announced;
  EXPECT_TRUE(contains(announced, " at first): dictionary 2, ")) << announced;
  EXPECT_TRUE(contains(announced, ", replaces dictionary 1, ")) << announced;
  EXPECT_TRUE(contains(documents, R"("dictionaries_trained":[{"id":2,"group":"all","bytes":)"))
      << documents;
  EXPECT_TRUE(contains(documents, R"("replaces":1,"why":"its recent values compressed )"))
      << documents;
  const std::string drifted_on_first =
      "select count(*) from _docs_zstd where id > 3000 and _body_dict = 1";
  // The premise of the second half: with no invoice on dictionary 1, recompress would have nothing
  // to move and the checks on it would show nothing.
  ASSERT_NE(query(drifted_on_first), "0") << "no drifted row was compressed with the first";

  ToolRun status = run_tool("status " + path_);
  EXPECT_EQ(status.exit_code, 0) << status.output;
  // 3000 log lines and 20 * 200 invoices. The group counts its rows across both dictionaries,
  // while the line names the current one.
  EXPECT_TRUE(contains(status.output, "  group 'all': 7000 rows (0 pending), ")) << status.output;
  EXPECT_TRUE(contains(status.output, ", dictionary 2 (")) << status.output;
  EXPECT_TRUE(contains(status.output, " ago)")) << status.output;
  // The retrained dictionary has no key: its group names it.
  EXPECT_TRUE(contains(status.output, "  id 2  key (none)  ")) << status.output;
  EXPECT_TRUE(contains(status.output, "  group 'all', its current dictionary since retraining\n"))
      << status.output;
  EXPECT_TRUE(contains(status.output, "  group 'all', replaced by retraining, still compared "))
      << status.output;
  ToolRun json = run_tool("status " + path_ + " --json");
  EXPECT_EQ(json.exit_code, 0) << json.output;
  EXPECT_TRUE(contains(json.output, R"("groups":[{"key":"all","rows":7000,"pending":0,)"))
      << json.output;
  EXPECT_TRUE(contains(json.output, R"("dictionary":{"id":2,)")) << json.output;
  EXPECT_TRUE(contains(json.output, R"("drift_suspected":false)")) << json.output;
  EXPECT_TRUE(contains(json.output, R"("key":null,"bytes":)")) << json.output;
  EXPECT_TRUE(contains(json.output, R"("group":"all","role":"current"})")) << json.output;

  // octet_length counts the stored bytes whatever the storage class, so the sums before and after
  // recompress can be compared directly.
  const std::string stored = "select sum(octet_length(body)) from _docs_zstd";
  const int64_t before = std::stoll(query(stored));
  ToolRun recompress = run_tool("recompress " + path_);
  EXPECT_EQ(recompress.exit_code, 0) << recompress.output;
  // What the rows compressed again take now, with the bytes saved, which
  // three digits of megabytes would hide.
  EXPECT_TRUE(contains(recompress.output, " rows compressed again: ")) << recompress.output;
  EXPECT_TRUE(contains(recompress.output, "docs.body: ")) << recompress.output;
  EXPECT_TRUE(contains(recompress.output, " stored, ")) << recompress.output;
  EXPECT_TRUE(contains(recompress.output, " less\n")) << recompress.output;
  EXPECT_FALSE(contains(recompress.output, " before\n")) << recompress.output;
  EXPECT_LT(std::stoll(query(stored)), before);
  // The drifted rows moved; of the first kind, only rows in the block of 256
  // where the kinds meet may have (those that got smaller).
  EXPECT_LT(std::stoll(query(drifted_on_first)), 256);
  // More than 2744 log lines must still use dictionary 1: recompress has to leave rows alone that
  // the newer dictionary would not make smaller.
  EXPECT_GT(
      std::stoll(query("select count(*) from _docs_zstd where id <= 3000 and _body_dict = 1")),
      3000 - 256);

  // Each dictionary still has its users, the log lines the first and the invoices the second, so
  // clean must keep both although one was replaced.
  ToolRun clean = run_tool("clean " + path_);
  EXPECT_TRUE(contains(clean.output, "removed 0 dictionaries that no value uses; 2 kept"))
      << clean.output;
  EXPECT_EQ(query("select count(*) from docs where body like 'invoice %' and id > 3000"), "4000");
  // This test has no table of originals, so the expected log line is built again from the id with
  // the format used for the insert; a single changed byte would lower the count.
  EXPECT_EQ(query("select count(*) from docs where id <= 3000 and body = printf('{\"service\":"
                  "\"checkout\",\"path\":\"/api/v2/items/%d\",\"status\":%d,\"latency_ms\":%d,"
                  "\"region\":\"eu-west-%d\",\"agent\":\"curl/8.5\"}', id, 200 + id % 3, id * 37 "
                  "% 1000, id % 4)"),
            "3000");
}

// A group's dictionary as the group's data changes: retraining when new
// rows compress clearly worse than the rows the dictionary was made for,
// and only then; compressing the rows of an earlier dictionary again with
// the current one where that pays; and the clean-up of maintenance's
// dictionaries that no value uses, which leaves the application's alone.
// Rows of two vocabularies stand for data before and after a drift
// (record_text's flavours): each compresses well only with a dictionary
// trained on its own kind.
#include <gmock/gmock.h>

#include <array>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "sqlite_fixture.h"
#include "support/records.h"

namespace rowpack_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Small dictionaries (1 % of the data, 1000 bytes at least): a window of
// drift is about 150 kB of values here.
const std::string kTraining =
    R"("min_dict_size_bytes_for_training": 1000, "dict_size_ratio": 0.01,)"
    R"( "train_dict_samples_ratio": 50)";

constexpr int kBefore = 0;  // the vocabulary before the drift
constexpr int kAfter = 1;   // and after it
constexpr size_t kValueSize = 400;

// Records of made-up words, each kind with a vocabulary of its own of 800
// words: more than a dictionary here holds, so that one trained on both
// kinds stores either clearly larger than one trained on it alone
// (record_text's vocabularies are small enough to share one dictionary).
std::string wide_record(std::mt19937_64& rng, int kind) {
  static const std::array<std::vector<std::string>, 2> kVocabularies = [] {
    std::array<std::vector<std::string>, 2> vocabularies;
    for (size_t k = 0; k < vocabularies.size(); ++k) {
      std::mt19937_64 letters(k + 1);
      for (int i = 0; i < 800; ++i) {
        std::string word;
        for (uint64_t n = 5 + letters() % 5; n > 0; --n) {
          word += static_cast<char>('a' + letters() % 26);
        }
        vocabularies[k].push_back(std::move(word));
      }
    }
    return vocabularies;
  }();
  const std::vector<std::string>& words = kVocabularies.at(static_cast<size_t>(kind));
  std::string out = "{\"id\": " + std::to_string(rng() % 1000000) + ", \"text\": \"";
  while (out.size() + 2 < kValueSize) {
    out += words[rng() % words.size()];
    out += ' ';
  }
  return out + "\"}";
}

// docs(id, body), enabled with one group, 'all', and the values written
// to it.
class Docs {
 public:
  explicit Docs(uint64_t seed = 20261218) : rng_(seed) {
    db_.exec("create table docs(id integer primary key, body text)");
  }

  void enable(const std::string& extra = "") {
    enable_ok(db_,
              config("docs", "body", "'all'", kTraining + (extra.empty() ? "" : ", " + extra)));
  }

  // `count` rows of `flavour` through the view, remembered for reading back.
  void insert(int count, int flavour) {
    insert_made(count, [&] { return record_text(rng_, kValueSize, flavour); });
  }
  // The same with wide_record's values.
  void insert_wide(int count, int kind) {
    insert_made(count, [&] { return wide_record(rng_, kind); });
  }

  // Everything reads back as written, through the view.
  void expect_every_value_intact() {
    const std::vector<Row> rows = db_.rows("select id, body from docs order by id");
    ASSERT_EQ(rows.size(), written_.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i][1], text_value(written_[i])) << "row " << i + 1;
    }
  }

  int64_t dictionaries() { return db_.integer("select count(*) from _zstd_dicts where id > 0"); }
  int64_t current_dict() {
    return db_.integer("select dict_id from _zstd_group_dicts where chooser_key = 'all'");
  }
  // Stored bytes of the rows from `first_id` on.
  int64_t stored_from(int64_t first_id) {
    return db_.integer("select sum(length(body)) from _docs_zstd where id >= ?", {first_id});
  }

  Db db_;
  std::vector<std::string> written_;

 private:
  template <typename Make>
  void insert_made(int count, Make make) {
    db_.exec("begin");
    for (int i = 0; i < count; ++i) {
      const int64_t id = static_cast<int64_t>(written_.size()) + 1;
      written_.push_back(make());
      db_.rows("insert into docs(id, body) values (?, ?)", {id, written_.back()});
    }
    db_.exec("commit");
  }

  std::mt19937_64 rng_;
};

TEST(DictionariesOverTime, ADriftedBatchGetsANewDictionaryOnceAndOnlyThen) {
  // The same rows twice: with retraining, and with it switched off.
  struct Run {
    const char* settings;
    int64_t dictionaries;
    int64_t stored_after_drift = 0;
  };
  Run runs[] = {{"", 2}, {R"("drift_threshold": 0)", 1}};
  for (Run& run : runs) {
    SCOPED_TRACE(run.settings);
    Docs d;
    d.insert(750, kBefore);
    d.enable(run.settings);
    maintain_ok(d.db_);
    ASSERT_EQ(d.dictionaries(), 1);
    EXPECT_EQ(d.current_dict(), 1);
    EXPECT_NE(d.db_.value("select trained_at from _zstd_group_dicts"), SqlValue{});

    // More of the same data is no drift.
    d.insert(400, kBefore);
    maintain_ok(d.db_);
    ASSERT_EQ(d.dictionaries(), 1);

    d.insert(750, kAfter);
    StderrCapture capture;
    maintain_ok(d.db_);
    const std::string log = capture.stop();
    EXPECT_EQ(d.dictionaries(), run.dictionaries) << log;
    run.stored_after_drift = d.stored_from(1151);
    d.expect_every_value_intact();
    // Nothing is left pending, and the earlier rows keep their dictionary.
    EXPECT_EQ(d.db_.integer("select count(*) from _docs_zstd where _body_dict is null"), 0);
    EXPECT_EQ(d.db_.integer("select count(*) from _docs_zstd where id <= 1150 and _body_dict = 1"),
              1150);
    if (run.dictionaries == 2) {
      EXPECT_THAT(log, HasSubstr("docs.body: group all now uses dictionary 2"));
      EXPECT_EQ(d.current_dict(), 2);
      // Its key stays with the first: earlier versions find that one.
      EXPECT_EQ(d.db_.value("select chooser_key from _zstd_dicts where id = 2"), SqlValue{});
      EXPECT_EQ(d.db_.integer("select count(*) from _docs_zstd where id > 1150 and _body_dict = 2"),
                750);
      // The new data is now the baseline: more of it trains nothing.
      d.insert(750, kAfter);
      maintain_ok(d.db_);
      EXPECT_EQ(d.dictionaries(), 2);
      d.expect_every_value_intact();
    }
  }
  EXPECT_LT(runs[0].stored_after_drift, runs[1].stored_after_drift * 0.9)
      << "the new dictionary should store the drifted rows clearly smaller";
}

TEST(DictionariesOverTime, AGroupTrainedFromTheLeastDataThatAllowsADictionaryIsRetrained) {
  // 250 rows of 400 bytes are about what a dictionary needs here (100 kB):
  // the replacement's samples, less the eighth held out to judge it on,
  // hold less than that, and must still make one.
  struct Case {
    const char* name;
    int batches;  // of the drifted rows, maintained after each
    int rows;     // in each batch
  } cases[] = {{"trickled in", 12, 50}, {"at once", 1, 250}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Docs d;
    d.insert(250, kBefore);
    d.enable();
    maintain_ok(d.db_);
    ASSERT_EQ(d.dictionaries(), 1);
    ASSERT_LT(d.db_.integer("select sum(length(body)) from docs"), 100000 * 8 / 7)
        << "the group must hold less than a dictionary's worth plus a held-out eighth";
    StderrCapture capture;
    for (int i = 0; i < k.batches && d.dictionaries() == 1; ++i) {
      d.insert(k.rows, kAfter);
      maintain_ok(d.db_);
    }
    const std::string log = capture.stop();
    EXPECT_EQ(d.dictionaries(), 2) << log;
    EXPECT_EQ(d.current_dict(), 2);
    // New rows of the drifted kind are compressed with the new dictionary.
    d.insert(50, kAfter);
    maintain_ok(d.db_);
    EXPECT_EQ(d.db_.integer("select count(*) from _docs_zstd where id > ? and _body_dict = 2",
                            {static_cast<int64_t>(d.written_.size()) - 50}),
              50);
    d.expect_every_value_intact();
  }
}

TEST(DictionariesOverTime, ARetrainingCanBeTrainedApartFromMaintenance) {
  // As the command does it: samples collected in one read, trained outside
  // any statement, and maintenance then finds the new dictionary in place.
  Docs d;
  d.insert(750, kBefore);
  d.enable();
  maintain_ok(d.db_);
  d.insert(750, kAfter);
  EXPECT_EQ(d.db_.integer("select zstd_collect_training_samples()"), 1);
  EXPECT_EQ(d.dictionaries(), 1) << "collecting writes nothing";
  EXPECT_EQ(d.db_.integer("select zstd_train_collected_samples()"), 1);
  EXPECT_EQ(d.current_dict(), 2);
  EXPECT_EQ(d.db_.value("select chooser_key from _zstd_dicts where id = 2"), SqlValue{});
  StderrCapture capture;
  maintain_ok(d.db_);
  const std::string log = capture.stop();
  EXPECT_THAT(log, Not(HasSubstr("training a new one")));
  EXPECT_EQ(d.db_.integer("select count(*) from _docs_zstd where id > 750 and _body_dict = 2"),
            750);
  d.expect_every_value_intact();
}

TEST(DictionariesOverTime, ADriftThatArrivesInSmallBatchesIsNoticedFromWhatWasCompressed) {
  Docs d;
  d.insert(750, kBefore);
  d.enable();
  maintain_ok(d.db_);
  // Steady data first, in batches too small to probe: no training.
  for (int i = 0; i < 8; ++i) {
    d.insert(100, kBefore);
    maintain_ok(d.db_);
  }
  ASSERT_EQ(d.dictionaries(), 1);
  // Then the drift: noticed once a window of it has been compressed, and
  // one training is all it costs.
  int first_after = 0;
  for (int i = 0; i < 20; ++i) {
    d.insert(100, kAfter);
    maintain_ok(d.db_);
    if (first_after == 0 && d.dictionaries() == 2) first_after = i + 1;
  }
  EXPECT_EQ(d.dictionaries(), 2);
  EXPECT_GT(first_after, 0);
  EXPECT_LE(first_after, 8) << "noticed only after " << first_after << " batches";
  EXPECT_EQ(d.current_dict(), 2);
  d.expect_every_value_intact();
}

TEST(DictionariesOverTime, AReplacementIsJudgedOnTheRowsThatFollowItAndGivenUpWhenItLoses) {
  // Drifted rows in batches of 100 (40 kB; a window is 150 kB), noticed
  // once four of them are compressed, and then the first kind again: the
  // replacement, trained on both kinds, stores the first one clearly larger
  // than the dictionary it would replace.
  struct Case {
    const char* name;
    int drifted_batches;
    bool replaced;  // whether the new dictionary comes in at all
    bool apart;     // trained apart from maintenance, as the command does
  } cases[] = {
      // Pending when the drift is noticed: rows of the first kind, on which
      // the replacement loses. The group is left as if it had never been
      // retrained.
      {"the first kind comes back as the drift is noticed", 4, false, false},
      {"the same, trained apart from maintenance", 4, false, true},
      // One more drifted batch is pending then, and the replacement comes
      // in; the first batch of the first kind after it sends the group back,
      // long before the replacement's own window is in.
      {"the first kind comes back after the replacement", 5, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Docs d;
    d.insert_wide(750, kBefore);
    d.enable();
    maintain_ok(d.db_);
    StderrCapture capture;
    for (int i = 0; i < k.drifted_batches; ++i) {
      d.insert_wide(100, kAfter);
      maintain_ok(d.db_);
    }
    const int64_t after_drift = d.current_dict();
    d.insert_wide(100, kBefore);
    if (k.apart) {
      EXPECT_EQ(d.db_.integer("select zstd_collect_training_samples()"), 1);
      EXPECT_EQ(d.db_.integer("select zstd_train_collected_samples()"), 0);
    }
    maintain_ok(d.db_);
    const int64_t after_one_batch_back = d.current_dict();
    for (int i = 0; i < 3; ++i) {
      d.insert_wide(100, kBefore);
      maintain_ok(d.db_);
    }
    const std::string log = capture.stop();
    if (k.replaced) {
      EXPECT_EQ(after_drift, 2) << log;
      EXPECT_EQ(after_one_batch_back, 1) << log;
      EXPECT_THAT(log, HasSubstr("docs.body: group all goes back to dictionary 1"));
      EXPECT_EQ(d.dictionaries(), 2) << "going back trains nothing";
      EXPECT_EQ(d.db_.integer("select count(*) from _docs_zstd where id > ? and _body_dict = 1",
                              {static_cast<int64_t>(d.written_.size()) - 300}),
                300);
    } else {
      EXPECT_THAT(log, HasSubstr("docs.body: group all keeps dictionary 1")) << log;
      EXPECT_EQ(log.find("training a new one"), log.rfind("training a new one"))
          << "trained more than once: " << log;
      EXPECT_EQ(d.dictionaries(), 1);
      EXPECT_EQ(d.db_.integer("select count(*) from _docs_zstd where _body_dict = 1"),
                static_cast<int64_t>(d.written_.size()));
    }
    d.expect_every_value_intact();
  }
}

TEST(DictionariesOverTime, RowsOfAnEarlierDictionaryAreCompressedAgainWhereThatPays) {
  // Asked for by a call, and by the column's own setting during maintenance.
  for (const bool by_setting : {false, true}) {
    SCOPED_TRACE(by_setting ? "recompress_min_gain set" : "zstd_recompress_old_rows");
    Docs d(7);
    d.insert(750, kBefore);
    d.enable(by_setting ? R"("recompress_min_gain": 0.05)" : "");
    maintain_ok(d.db_);
    for (int i = 0; i < 12; ++i) {
      d.insert(100, kAfter);
      maintain_ok(d.db_);
    }
    ASSERT_EQ(d.dictionaries(), 2);
    if (!by_setting) {
      // Drifted rows compressed before the drift was noticed.
      ASSERT_GT(d.db_.integer("select count(*) from _docs_zstd where id > 750 and _body_dict = 1"),
                0);
      const int64_t before = d.stored_from(751);
      EXPECT_EQ(d.db_.integer("select zstd_recompress_old_rows(null, 1, 0.05)"), 0);
      EXPECT_LT(d.stored_from(751), before);
    }
    // The drifted rows moved to the current dictionary; of the rows the
    // first one was made for, only those in the block of 256 where the
    // kinds meet may have, and only where that made them smaller.
    const std::string drifted_left =
        "select count(*) from _docs_zstd where id > 750 and _body_dict = 1";
    const std::string first_kept =
        "select count(*) from _docs_zstd where id <= 750 and _body_dict = 1";
    EXPECT_EQ(d.db_.integer(drifted_left), 0);
    const int64_t kept = d.db_.integer(first_kept);
    EXPECT_GT(kept, 750 - 256);
    d.expect_every_value_intact();
    // A second pass finds nothing more that pays.
    EXPECT_EQ(d.db_.integer("select zstd_recompress_old_rows(null, 1, 0.05)"), 0);
    EXPECT_EQ(d.db_.integer(first_kept), kept);
  }
}

TEST(DictionariesOverTime, CleanUpRemovesWhatNoValueUsesAndNothingElse) {
  Docs d;
  d.insert(750, kBefore);
  d.enable();
  maintain_ok(d.db_);
  d.insert(750, kAfter);
  maintain_ok(d.db_);
  ASSERT_EQ(d.current_dict(), 2);

  // Both are in use: neither goes, by hand or by the clean-up.
  EXPECT_THAT(d.db_.error("delete from _zstd_dicts where id = 1").message,
              HasSubstr("this dictionary is used by compressed values"));
  EXPECT_EQ(d.db_.integer("select zstd_delete_unused_dicts()"), 0);

  // The drifted rows deleted, the current dictionary is used by no value:
  // it goes with its group row, and the group falls back on its first.
  d.db_.exec("delete from docs where id > 750");
  d.written_.resize(750);
  EXPECT_EQ(d.db_.integer("select zstd_delete_unused_dicts()"), 1);
  EXPECT_EQ(d.db_.integer("select count(*) from _zstd_group_dicts"), 0);
  EXPECT_EQ(d.dictionaries(), 1);
  d.insert(50, kBefore);
  maintain_ok(d.db_);
  EXPECT_EQ(d.db_.integer("select count(*) from _docs_zstd where id > 750 and _body_dict = 1"), 50);
  d.expect_every_value_intact();
}

// An application's dictionaries for the value functions, saved beside
// maintenance's in _zstd_dicts: one under a key, one without, and a table
// of its own whose values were compressed with each. No dictionary-id column
// names them: only the application knows which values need them.
struct AppDicts {
  explicit AppDicts(Db& db, const std::string& key = "logs") : db_(db) {
    db_.exec("create table logs(id integer primary key, body text)");
    std::mt19937_64 rng(5);
    db_.exec("begin");
    for (int id = 1; id <= 400; ++id) {
      db_.rows("insert into logs values (?, ?)", {int64_t{id}, record_text(rng, kValueSize)});
    }
    db_.exec("commit");
    keyed = db_.integer("select zstd_train_dict_and_save(body, 4000, 400, ?) from logs", {key});
    unkeyed = db_.integer("select zstd_train_dict_and_save(body, 4000, 400, null) from logs");
    db_.exec("create table packed as select id, zstd_compress(body, 3, " + std::to_string(keyed) +
             ") as by_key, zstd_compress(body, 3, " + std::to_string(unkeyed) +
             ") as by_id from logs");
  }

  // Every value of the application's table decompresses with its dictionary.
  void expect_every_value_readable() {
    EXPECT_EQ(db_.integer("select count(*) from packed p join logs l using (id) where "
                          "zstd_decompress(p.by_key, 1, ?1) = l.body and "
                          "zstd_decompress(p.by_id, 1, ?2) = l.body",
                          {keyed, unkeyed}),
              400);
  }

  Db& db_;
  int64_t keyed = 0;
  int64_t unkeyed = 0;
};

std::vector<Row> dict_ids(Db& db) { return db.rows("select id from _zstd_dicts order by id"); }

std::vector<Row> ids(std::initializer_list<int64_t> values) {
  std::vector<Row> rows;
  for (const int64_t v : values) rows.push_back({int_value(v)});
  return rows;
}

// The clean-up removes maintenance's own dictionaries once no value uses
// them (a group's first and its replacement, however they were trained),
// and never one that the application saved for the value functions.
TEST(DictionariesOverTime, CleanUpRemovesMaintenancesDictionariesAndNoneOfTheApplications) {
  enum class Training { kInTheCall, kCollectedApart, kByAnEarlierVersion };
  struct Case {
    const char* name;
    Training training;
    // Of the group's first dictionary (1) and its replacement (4).
    std::initializer_list<int64_t> removed;
  };
  const Case cases[] = {
      {"trained by maintenance calls", Training::kInTheCall, {1, 4}},
      {"trained apart from the write lock", Training::kCollectedApart, {1, 4}},
      // No record of its own: only the replacement, saved without a key, is
      // known to be maintenance's; the keyed one may be the application's.
      {"database of an earlier version", Training::kByAnEarlierVersion, {4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Docs d;
    d.insert(750, kBefore);
    d.enable();
    const auto maintain = [&] {
      if (c.training == Training::kCollectedApart) {
        ASSERT_EQ(d.db_.integer("select zstd_collect_training_samples()"), 1);
        ASSERT_EQ(d.db_.integer("select zstd_train_collected_samples()"), 1);
      }
      maintain_ok(d.db_);
    };
    maintain();
    ASSERT_EQ(d.current_dict(), 1);
    AppDicts app(d.db_);
    ASSERT_EQ(app.keyed, 2);
    ASSERT_EQ(app.unkeyed, 3);
    d.insert(750, kAfter);
    maintain();
    ASSERT_EQ(d.current_dict(), 4);
    if (c.training == Training::kByAnEarlierVersion) {
      d.db_.exec("drop table _zstd_maintenance_dicts");
    }

    // The application's dictionaries are used by no dictionary-id column.
    EXPECT_EQ(d.db_.integer("select zstd_delete_unused_dicts()"), 0);
    app.expect_every_value_readable();

    // Both of maintenance's are used by no value once the column is
    // decompressed.
    ASSERT_EQ(d.db_.text("select zstd_disable_transparent('docs', 'body')"), "Done!");
    EXPECT_EQ(d.db_.integer("select zstd_delete_unused_dicts()"),
              static_cast<int64_t>(c.removed.size()));
    std::vector<Row> kept = ids({-1, 1, 2, 3, 4});
    for (const int64_t id : c.removed) std::erase(kept, Row{int_value(id)});
    EXPECT_EQ(dict_ids(d.db_), kept);
    // The group row named the replacement, and went with it.
    EXPECT_EQ(d.db_.integer("select count(*) from _zstd_group_dicts"), 0);
    app.expect_every_value_readable();
    d.expect_every_value_intact();
    EXPECT_EQ(d.db_.integer("select zstd_delete_unused_dicts()"), 0);
  }
}

// A group finds its dictionary by key, the application's too: being the
// group's dictionary for a while makes it no more maintenance's.
TEST(DictionariesOverTime, CleanUpKeepsAnApplicationsDictionaryThatAGroupFoundByItsKey) {
  Docs d;
  AppDicts app(d.db_, "all");
  d.insert(750, kBefore);
  d.enable();
  maintain_ok(d.db_);
  ASSERT_EQ(d.db_.integer("select count(*) from _docs_zstd where _body_dict = ?", {app.keyed}),
            750);
  ASSERT_EQ(d.current_dict(), app.keyed);
  ASSERT_EQ(d.dictionaries(), 2);

  ASSERT_EQ(d.db_.text("select zstd_disable_transparent('docs', 'body')"), "Done!");
  EXPECT_EQ(d.db_.integer("select zstd_delete_unused_dicts()"), 0);
  EXPECT_EQ(d.dictionaries(), 2);
  app.expect_every_value_readable();
}

// zstd_delete_dict deletes one dictionary by id, the application's too,
// behind the same guard as a hand DELETE, and undoes all it did when the
// guard refuses.
TEST(DictionariesOverTime, DeleteDictDeletesOneThatNoCompressedValueUses) {
  Docs d;
  d.insert(750, kBefore);
  d.enable();
  maintain_ok(d.db_);
  AppDicts app(d.db_);
  d.db_.exec("pragma foreign_keys = on");

  // In use by the column's values: refused, and the group row stays.
  EXPECT_THAT(d.db_.error("select zstd_delete_dict(1)").message,
              HasSubstr("this dictionary is used by compressed values"));
  EXPECT_EQ(d.current_dict(), 1);
  EXPECT_EQ(dict_ids(d.db_), ids({-1, 1, 2, 3}));
  d.expect_every_value_intact();
  const SqlError placeholder = d.db_.error("select zstd_delete_dict(-1)");
  EXPECT_THAT(placeholder.message, HasSubstr("dictionary -1 cannot be deleted"));
  EXPECT_EQ(d.db_.integer("select zstd_delete_dict(99)"), 0);

  // Asked for by id, the application's goes, and its values with it.
  EXPECT_EQ(d.db_.integer("select zstd_delete_dict(?)", {app.keyed}), 1);
  EXPECT_EQ(d.db_.integer("select zstd_delete_dict(?)", {app.keyed}), 0);
  EXPECT_EQ(dict_ids(d.db_), ids({-1, 1, 3}));
  EXPECT_THAT(d.db_.error("select zstd_decompress(by_key, 1, ?) from packed", {app.keyed}).message,
              HasSubstr("Query returned no rows"));

  // Once no value uses the group's, it goes with its group row.
  d.db_.exec("delete from docs");
  d.written_.clear();
  EXPECT_EQ(d.db_.integer("select zstd_delete_dict(1)"), 1);
  EXPECT_EQ(d.db_.integer("select count(*) from _zstd_group_dicts"), 0);
  EXPECT_EQ(dict_ids(d.db_), ids({-1, 3}));
}

// A dictionary that maintenance saves is recorded as its own in the same
// savepoint: when the record cannot be written, the dictionary is not kept.
TEST(DictionariesOverTime, ADictionaryMaintenanceCannotRecordIsNotSaved) {
  for (const bool collected : {false, true}) {
    SCOPED_TRACE(collected ? "trained apart from the write lock" : "trained by maintenance");
    Docs d;
    d.insert(750, kBefore);
    d.enable();
    d.db_.exec(
        "create table _zstd_maintenance_dicts (id integer primary key);"
        "create trigger no_record before insert on _zstd_maintenance_dicts begin "
        "select raise(abort, 'no record today'); end;");
    if (collected) {
      ASSERT_EQ(d.db_.integer("select zstd_collect_training_samples()"), 1);
      EXPECT_THAT(d.db_.error("select zstd_train_collected_samples()").message,
                  HasSubstr("no record today"));
    } else {
      // The group is compressed without a dictionary, as after any training
      // that fails.
      StderrCapture capture;
      maintain_ok(d.db_);
      EXPECT_THAT(capture.stop(), HasSubstr("no record today"));
    }
    EXPECT_EQ(d.dictionaries(), 0);
    d.expect_every_value_intact();
  }
}

}  // namespace
}  // namespace rowpack_test

#include "rules/group_decisions.h"

#include <gtest/gtest.h>

#include <limits>

namespace rowpack {
namespace {

// A minimum of 1000 bytes, and a ratio a float holds exactly (1/64): a
// dictionary needs 64 kB of data.
TransparentCompressConfig small_config() {
  TransparentCompressConfig c;
  c.min_dict_size_bytes_for_training = 1000;
  c.dict_size_ratio = 0.015625F;
  return c;
}

TEST(DriftWindow, HalfWhatTheDictionaryWasTrainedFromAndNoLessThanAnyTrainingNeeds) {
  const TransparentCompressConfig c = small_config();
  struct Case {
    int64_t dict_size;
    int64_t window;
  } cases[] = {
      {500, 64000},         // a small dictionary: what any training needs
      {3000, 96000},        // 3 kB trained from 192 kB
      {1 << 20, 33554432},  // 1 MiB trained from 64 MiB
  };
  for (const Case& k : cases) {
    EXPECT_EQ(drift_window_bytes(c, k.dict_size), k.window) << k.dict_size;
  }
  // Never more than one training keeps of samples.
  EXPECT_EQ(drift_window_bytes(c, std::numeric_limits<int64_t>::max()), int64_t{64} << 20);
}

TEST(DriftCheck, MeasuresTheBaselineThenEachWindowAgainstIt) {
  const TransparentCompressConfig c = small_config();
  constexpr int64_t kWindow = 1000;
  DictRecord r;
  r = add_compressed(r, 600, 150, kWindow);
  EXPECT_EQ(check_drift(c, r, kWindow), DriftCheck::kMeasuring) << "baseline not full";
  r = add_compressed(r, 600, 150, kWindow);
  EXPECT_EQ(r.base_before, 1200);
  EXPECT_EQ(r.base_after, 300);
  EXPECT_EQ(r.recent_before, 0) << "the baseline takes the whole call that fills it";
  r = add_compressed(r, 900, 240, kWindow);
  EXPECT_EQ(check_drift(c, r, kWindow), DriftCheck::kMeasuring) << "window not full";

  struct Case {
    const char* name;
    int64_t after;  // of 1000 more recent bytes: 1900 in all
    DriftCheck want;
  } cases[] = {
      {"as good as the baseline (4x)", 235, DriftCheck::kSteady},
      {"4.8 % worse", 250, DriftCheck::kSteady},
      {"5.3 % worse", 262, DriftCheck::kDrifted},
      {"twice as large", 760, DriftCheck::kDrifted},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(check_drift(c, add_compressed(r, 1000, k.after, kWindow), kWindow), k.want) << k.name;
  }
  TransparentCompressConfig off = c;
  off.drift_threshold = 0;
  EXPECT_EQ(check_drift(off, add_compressed(r, 1000, 760, kWindow), kWindow), DriftCheck::kSteady);
}

TEST(DictionaryChoices, ANewDictionaryAndARecompressionMustPay) {
  const TransparentCompressConfig c = small_config();
  // Half the threshold (2.5 %) is what a new dictionary must win back.
  EXPECT_FALSE(retrained_dict_pays(c, 3.0, 3.07));
  EXPECT_TRUE(retrained_dict_pays(c, 3.0, 3.08));
  TransparentCompressConfig r = c;
  EXPECT_FALSE(recompression_pays(r, 1000, 100)) << "off unless asked for";
  r.recompress_min_gain = 0.05F;
  EXPECT_TRUE(recompression_pays(r, 1000, 949));
  EXPECT_FALSE(recompression_pays(r, 1000, 951));
  EXPECT_FALSE(recompression_pays(r, 0, 0));
  EXPECT_EQ(compression_ratio(100, 0), std::nullopt);
}

TEST(DictionaryChoices, AGroupGoesBackOnlyWhenTheReplacementClearlyLoses) {
  const TransparentCompressConfig c = small_config();
  // A quarter of the threshold (1.25 %) is what the replacement must lose by.
  EXPECT_FALSE(replaced_dict_wins(c, 1000, 1000)) << "a tie";
  EXPECT_FALSE(replaced_dict_wins(c, 1000, 988));
  EXPECT_TRUE(replaced_dict_wins(c, 1000, 987));
  EXPECT_FALSE(replaced_dict_wins(c, 0, 0)) << "nothing compared";
}

TEST(DictionaryChoices, AReplacementIsNoSmallerThanTheDictionaryItReplaces) {
  TransparentCompressConfig c = small_config();
  c.max_dict_size_bytes = 20000;
  struct Case {
    int64_t data_bytes;
    int64_t current_size;
    int64_t want;
  } cases[] = {
      {64000, 3000, 3000},     // a 1000-byte share of the data: the current size
      {640000, 3000, 10000},   // more data: its own share
      {6400000, 3000, 20000},  // at most the largest allowed
      {64000, 30000, 20000},   // even when the current one is larger
  };
  for (const Case& k : cases) {
    EXPECT_EQ(replacement_dict_size(c, k.data_bytes, k.current_size), k.want)
        << k.data_bytes << " bytes, replacing " << k.current_size;
  }
}

TEST(DictionaryChoices, AReplacementIsJudgedAtMarksOfItsBaselineAndAfterEachWindow) {
  constexpr int64_t kWindow = 8000;  // marks at 1000, 2000, 4000 and 8000
  const auto record = [](int64_t base, int64_t recent) {
    return DictRecord{base, base / 4, recent, recent / 4};
  };
  struct Case {
    const char* name;
    DictRecord before;
    DictRecord after;
    std::optional<int64_t> span;
  } cases[] = {
      {"below the first mark", record(0, 0), record(900, 0), std::nullopt},
      {"past an eighth: all of it", record(0, 0), record(1200, 0), 1200},
      {"between marks", record(1200, 0), record(1900, 0), std::nullopt},
      {"past a quarter: since the eighth", record(1900, 0), record(2100, 0), 1100},
      {"past a half and the whole: since the quarter", record(2100, 0), record(9000, 0), 7000},
      {"its baseline in, the first window", record(9000, 7000), record(9000, 8100), kWindow},
      {"the window already full", record(9000, 8100), record(9000, 9000), std::nullopt},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(replacement_trial_span(k.before, k.after, kWindow), k.span) << k.name;
  }
}

}  // namespace
}  // namespace rowpack

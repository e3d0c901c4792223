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

}  // namespace
}  // namespace rowpack

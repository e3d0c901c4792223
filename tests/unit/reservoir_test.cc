/*
 * Feeds byte samples to a fixed-capacity reservoir and checks which ones survive, then checks how
 * a fractional sample count becomes a size. Each offer takes its randomness from a draw function
 * the caller passes in, so a scripted one makes the replacements exact. The capacity decides the
 * path: zero refuses the value, free room keeps it without drawing, and a full reservoir draws to
 * choose a slot or drop the value.
 */
#include "dict_training/reservoir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace rowpack {
namespace {

// The span borrows the string's bytes, so the string must outlive its use.
std::span<const std::byte> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Replays scripted draws and records the upper bound of every request.
struct ScriptedDraw {
  std::vector<uint64_t> answers;
  std::vector<uint64_t> bounds;
  size_t next = 0;
  uint64_t operator()(uint64_t max) {
    bounds.push_back(max);
    // at() throws once the script runs out, so an unexpected extra draw fails the test.
    return answers.at(next++);
  }
};

TEST(Reservoir, FewerValuesThanWantedKeepsAllInArrivalOrderWithoutDrawing) {
  Reservoir r(5);
  ScriptedDraw draw;
  for (const std::string v : {"a", "", "ccc"}) {
    EXPECT_EQ(r.offer(bytes_of(v), draw), Reservoir::Offer::Kept);
  }
  EXPECT_EQ(r.samples(), (std::vector<std::string>{"a", "", "ccc"}));
  EXPECT_EQ(r.seen(), 3u);
  EXPECT_TRUE(draw.bounds.empty());
}

// With two slots, v3 takes slot 1, v4 is dropped on draw 2, v5 takes slot 0 from v1, and v6 is
// dropped on draw 4. A draw may equal its bound.
TEST(Reservoir, MoreValuesThanWantedDrawsOverTheValuesSeenBefore) {
  Reservoir r(2);
  // Values 3..6 arrive after 2, 3, 4, 5 earlier ones: bounds 1, 2, 3, 4.
  // Draws 1 and 0 replace slots; 2 and 4 fall outside the reservoir.
  ScriptedDraw draw{{1, 2, 0, 4}};
  std::vector<Reservoir::Offer> outcomes;
  for (const std::string v : {"v1", "v2", "v3", "v4", "v5", "v6"}) {
    outcomes.push_back(r.offer(bytes_of(v), draw));
  }
  using O = Reservoir::Offer;
  EXPECT_EQ(outcomes, (std::vector<O>{O::Kept, O::Kept, O::Kept, O::Dropped, O::Kept, O::Dropped}));
  EXPECT_EQ(draw.bounds, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(r.samples(), (std::vector<std::string>{"v5", "v3"}));
  EXPECT_EQ(r.seen(), 6u);
}

TEST(Reservoir, NothingWantedIsAnEmptyRangeAndChangesNothing) {
  Reservoir r(0);
  ScriptedDraw draw;
  EXPECT_EQ(r.offer(bytes_of("x"), draw), Reservoir::Offer::EmptyRange);
  EXPECT_TRUE(draw.bounds.empty());
  EXPECT_TRUE(r.samples().empty());
  EXPECT_EQ(r.seen(), 0u);
}

// The count is as wide as a memory size: it saturates at 2^64 - 1 on 64-bit
// targets and at 2^32 - 1 on 32-bit ones.
TEST(SampleCountToWanted, TruncatesTowardZeroAndSaturatesAtTheMemorySizeWidth) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  // Lets one table serve both widths: 2^32 fits a 64-bit size but saturates a 32-bit one.
  constexpr bool k64 = sizeof(size_t) == 8;
  const struct {
    double in;
    size_t out;
  } cases[] = {
      {2.9, 2},
      {2.0, 2},
      {0.99, 0},
      {0.0, 0},
      {-1.0, 0},
      {-0.5, 0},
      {std::nan(""), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {4294967295.0, 4294967295u},
      {4294967295.9, 4294967295u},
      {4294967296.0, k64 ? static_cast<size_t>(4294967296u) : kMax},
      // The largest double below 2^64.
      {18446744073709549568.0, k64 ? static_cast<size_t>(18446744073709549568u) : kMax},
      {18446744073709551616.0, kMax},
      {1e30, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sample_count_to_wanted(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace rowpack

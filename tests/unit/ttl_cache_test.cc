// The time-to-live cache behind the dictionary caches, on a hand-driven
// clock: entries live while no more than the time to live has passed since
// their last use, every hit renews that, and expired entries leave on the
// next hit or insertion.
#include "dictionaries/ttl_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace rowpack {
namespace {

struct FakeClock {
  using duration = std::chrono::milliseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<FakeClock>;
  static constexpr bool is_steady = true;
  static time_point now() { return current; }
  static inline time_point current{};
};

using namespace std::chrono_literals;

class TtlCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeClock::current = FakeClock::time_point(1000s); }
  static void advance(FakeClock::duration d) { FakeClock::current += d; }

  TtlCache<int, std::string, FakeClock> cache_{10s};
};

TEST_F(TtlCacheTest, EntryLivesUpToTheTimeToLiveSinceItsLastUse) {
  cache_.insert(1, "one");
  advance(10s);  // exactly the time to live: still alive
  EXPECT_EQ(cache_.get(1), "one");
  advance(10s + 1ms);
  EXPECT_EQ(cache_.get(1), std::nullopt);
  EXPECT_EQ(cache_.get(2), std::nullopt);
}

TEST_F(TtlCacheTest, UseAtShorterIntervalsKeepsAnEntryIndefinitely) {
  cache_.insert(1, "one");
  for (int i = 0; i < 20; ++i) {
    advance(9s);
    ASSERT_EQ(cache_.get(1), "one") << "after " << (i + 1) * 9 << " s";
  }
}

TEST_F(TtlCacheTest, ExpiredEntriesLeaveOnTheNextHitOrInsertion) {
  cache_.insert(1, "one");
  advance(6s);
  cache_.insert(2, "two");
  advance(6s);  // 1 expired, 2 alive
  EXPECT_EQ(cache_.size(), 2u);
  EXPECT_EQ(cache_.get(2), "two");  // a hit drops the expired 1
  EXPECT_FALSE(cache_.contains(1));
  EXPECT_EQ(cache_.size(), 1u);

  advance(11s);  // 2 expired as well
  cache_.insert(3, "three");
  EXPECT_FALSE(cache_.contains(2));
  EXPECT_EQ(cache_.size(), 1u);
}

TEST_F(TtlCacheTest, AHitMovesTheEntryBehindTheOthers) {
  cache_.insert(1, "one");
  advance(4s);
  cache_.insert(2, "two");
  advance(4s);
  EXPECT_EQ(cache_.get(1), "one");  // 1 is now the most recently used
  advance(7s);                      // 2 unused for 11 s, 1 for 7 s
  cache_.insert(3, "three");
  EXPECT_FALSE(cache_.contains(2));
  EXPECT_EQ(cache_.get(1), "one");
}

TEST_F(TtlCacheTest, ExpiredEntryIsReplacedByANewInsertion) {
  cache_.insert(1, "old");
  advance(11s);
  EXPECT_EQ(cache_.get(1), std::nullopt);
  cache_.insert(1, "new");
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(cache_.get(1), "new");
  cache_.insert(1, "newer");  // a live entry is replaced as well
  EXPECT_EQ(cache_.get(1), "newer");
  EXPECT_EQ(cache_.size(), 1u);
}

TEST_F(TtlCacheTest, EntriesAreDroppedByKeyOrByPredicateAliveOrNot) {
  for (int k = 1; k <= 6; ++k) cache_.insert(k, std::to_string(k));
  cache_.erase(3);
  cache_.erase(8);  // absent: nothing happens
  EXPECT_EQ(cache_.size(), 5u);
  EXPECT_FALSE(cache_.contains(3));
  advance(11s);  // all expired, still held
  cache_.erase_if([](int k) { return k % 2 == 0; });
  EXPECT_EQ(cache_.size(), 2u);
  EXPECT_TRUE(cache_.contains(1));
  EXPECT_TRUE(cache_.contains(5));
  // The order of the rest is intact: the next insertion drops the expired.
  cache_.insert(9, "9");
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(cache_.get(9), "9");
}

TEST_F(TtlCacheTest, ClearEmptiesEverything) {
  cache_.insert(1, "one");
  cache_.insert(2, "two");
  cache_.clear();
  EXPECT_EQ(cache_.size(), 0u);
  EXPECT_EQ(cache_.get(1), std::nullopt);
}

}  // namespace
}  // namespace rowpack

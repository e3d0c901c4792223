#include "rules/maintenance_math.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "support/result_assertions.h"

namespace rowpack::maintenance {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(MaintenanceMath, SaturatingConversionTruncatesAndClamps) {
  const std::vector<std::pair<double, int64_t>> cases = {
      {2.9, 2},
      {-2.9, -2},
      {0.0, 0},
      {std::nan(""), 0},
      {9223372036854775808.0, kMax},  // 2^63
      {-9223372036854775808.0, kMin},
      {1e300, kMax},
      {-1e300, kMin},
      {std::numeric_limits<double>::infinity(), kMax},
      {9223372036854774784.0, 9223372036854774784},  // largest double below 2^63
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(saturating_i64(in), out) << in;
  EXPECT_EQ(saturating_i64(kNaN), 0);
  EXPECT_EQ(saturating_i64(-kInf), kMin);
  EXPECT_EQ(saturating_i64(1e30f), kMax);
}

TEST(MaintenanceMath, SaturatingAdd) {
  EXPECT_EQ(saturating_add(2, 3), 5);
  EXPECT_EQ(saturating_add(kMax, 1), kMax);
  EXPECT_EQ(saturating_add(kMin, -1), kMin);
  EXPECT_EQ(saturating_add(kMax, kMin), -1);
}

TEST(MaintenanceMath, ChunkSizeHasFloorOfOneRow) {
  // step bytes, average size, rows per chunk
  const std::vector<std::tuple<int64_t, int64_t, int64_t>> cases = {
      {1666666, 1000, 1666},
      {40, 10, 4},
      {1000, 500, 2},
      {1000, 501, 1},   // quotient 1
      {1000, 2000, 1},  // quotient 0
      {1000, 1000, 1},
      {-5, 10, 1},
      {1000, 0, 1000},  // empty values count as one byte each
      {0, 0, 1},
      {kMax, 1, kMax},
  };
  for (const auto& [step, average, rows] : cases) {
    EXPECT_EQ(chunk_size(step, average), rows) << step << " / " << average;
  }
}

TEST(MaintenanceMath, AverageSizeIsIntegerDivision) {
  EXPECT_EQ(average_size(2999, 3), 999);
  EXPECT_EQ(average_size(0, 5), 0);
  EXPECT_EQ(average_size(7, 0), 0);
}

TEST(MaintenanceMath, TrainingTargetUsesSinglePrecisionUpToTheMaximum) {
  // The documented threshold: with ratio 0.01 and minimum 5000, 499999 bytes
  // stay below the minimum and 500000 reach it.
  EXPECT_EQ(training_target_size(499999, 0.01f, kMax), 4999);
  EXPECT_EQ(training_target_size(500000, 0.01f, kMax), 5000);
  // 2^24 + 1 is not a float: it rounds to 2^24 before the multiplication.
  EXPECT_EQ(training_target_size(16777217, 1.0f, kMax), 16777216);
  EXPECT_EQ(training_target_size(kMax, 1e30f, kMax), kMax);
  EXPECT_EQ(training_target_size(1000, -1.0f, kMax), -1000);
  EXPECT_EQ(training_target_size(1000, kNaN, kMax), 0);
  // A 600 MB group at 1 % would want 6 MB; the maximum holds it.
  EXPECT_EQ(training_target_size(600000000, 0.01f, 1 << 20), 1 << 20);
  EXPECT_EQ(training_target_size(600000000, 0.01f, 10000000), 6000000);
}

TEST(MaintenanceMath, SampleCountDividesByAverageAsFloatWithinTheByteCap) {
  EXPECT_EQ(training_sample_count(5000, 100.0f, 1000), 500);
  EXPECT_EQ(training_sample_count(5000, 100.0f, 3), 166666);
  EXPECT_EQ(training_sample_count(0, 100.0f, 0), 0);
  // A 1 MB dictionary at ratio 100 would keep 100 MB of samples: the cap
  // keeps 64 MiB of values of the average size.
  EXPECT_EQ(training_sample_count(1 << 20, 100.0f, 1000), kMaxTrainingSampleBytes / 1000);
  // Average 0: the float quotient is infinite (or NaN); the cap counts the
  // values as one byte each.
  EXPECT_EQ(training_sample_count(5000, 100.0f, 0), kMaxTrainingSampleBytes);
}

TEST(MaintenanceMath, BytesHandledEstimateTakesQuotientFirst) {
  const std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>> cases = {
      {1000, 4, 10, 400},
      {1000, 10, 10, 1000},
      {1000, 0, 10, 0},
      {1000, 1, 3, 333},
      // 1/49 × 49 is 0.999... in doubles: the quotient is taken first.
      {49, 1, 49, 0},
      {kMax, 2, 1, kMax},
  };
  for (const auto& [total, done, count, estimate] : cases) {
    EXPECT_EQ(bytes_handled_estimate(total, done, count), estimate)
        << total << " " << done << "/" << count;
  }
}

TEST(MaintenanceMath, SpanFromSecondsIsExactAndRoundsHalfToEven) {
  const std::vector<std::pair<double, Duration>> cases = {
      {0.0, {0, 0}},
      {1.5, {1, 500000000}},
      {0.1, {0, 100000000}},
      {1e-10, {0, 0}},
      {6e-10, {0, 1}},
      {0.0009765625, {0, 976562}},   // 2^-10 s = 976562.5 ns: tie to even
      {0.0029296875, {0, 2929688}},  // 3 × 2^-10 s = 2929687.5 ns: tie to even
      {0.9999999999, {1, 0}},        // rounds up into the next second
      {100000000.0, {100000000, 0}},
      {18446744073709549568.0, {18446744073709549568u, 0}},  // largest double below 2^64
  };
  for (const auto& [secs, span] : cases) {
    const std::optional<Duration> got = duration_from_secs(secs);
    ASSERT_TRUE(got.has_value()) << secs;
    EXPECT_EQ(got->secs, span.secs) << secs;
    EXPECT_EQ(got->nanos, span.nanos) << secs;
  }
  for (double refused : {-1.0, -1e-300, 18446744073709551616.0, 1e100,
                         std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_FALSE(duration_from_secs(refused).has_value()) << refused;
  }
}

TEST(MaintenanceMath, SpanHelpers) {
  EXPECT_EQ(duration_as_secs_f32({1, 500000000}), 1.5f);
  EXPECT_EQ(duration_as_secs_f32({16777217, 0}), 16777216.0f);
  EXPECT_EQ(duration_minus({2, 100}, {1, 200}), (Duration{0, 999999900}));
  EXPECT_EQ(duration_minus({1, 0}, {2, 0}), Duration{});
  EXPECT_EQ(Duration::of(std::chrono::nanoseconds(2500000001)), (Duration{2, 500000001}));
  EXPECT_EQ(Duration::of(std::chrono::nanoseconds(-5)), Duration{});
  // The time left until a deadline, across a borrow and on either side of it.
  EXPECT_EQ(time_between({-1, 900000000}, {1, 100000000}), (Duration{1, 200000000}));
  EXPECT_EQ(time_between({5, 0}, {5, 0}), Duration{});
  EXPECT_EQ(time_between({5, 1}, {5, 0}), Duration{});
}

TEST(MaintenanceMath, DeadlineAddsTheLimit) {
  const Instant start{10, 900000000};
  const std::vector<std::pair<double, Instant>> cases = {
      {0.0, {10, 900000000}},
      {0.2, {11, 100000000}},
      {100000000.0, {100000010, 900000000}},
      {1e10, {10000000010, 900000000}},  // far beyond std::chrono's nanosecond range
  };
  for (const auto& [limit, deadline] : cases) {
    auto got = deadline_after(start, limit);
    ASSERT_OK(got) << limit;
    EXPECT_EQ(*got, deadline) << limit;
  }
  // 2^64 s and more cannot be a span; 2^63 s overflows the clock's seconds.
  for (double limit : {18446744073709551616.0, 1e100, 9223372036854775808.0}) {
    auto got = deadline_after(start, limit);
    ASSERT_FALSE(got.ok()) << limit;
    EXPECT_EQ(got.error().chain_text(), "unwinding panic");
  }
  // The clock's own reading converts into seconds and nanoseconds.
  using std::chrono::steady_clock;
  const Instant a = Instant::of(steady_clock::time_point(std::chrono::nanoseconds(3000000007)));
  EXPECT_EQ(a, (Instant{3, 7}));
}

TEST(MaintenanceMath, PacingPauseFollowsSinglePrecision) {
  // elapsed ns, load, pause ns (0: no pause)
  const std::vector<std::tuple<uint64_t, float, uint64_t>> cases = {
      {10000000, 0.5f, 10000000},
      // 0.01 s / 0.25 in floats is 0.039999999105... s, i.e. 39999999 ns.
      {10000000, 0.25f, 29999999},
      {2500000000, 0.1f, 22500000000},
      {3000000, 0.3f, 7000000},
      {1000000, 0.5f, 0},  // exactly 1 ms: dropped
      {1000001, 0.5f, 1000001},
      {10000000, 1.0f, 0},
      {10000000, 2.0f, 0},
      {10000000, kInf, 0},
      {0, 0.001f, 0},
  };
  for (const auto& [elapsed, load, pause] : cases) {
    const Duration e = Duration::of(std::chrono::nanoseconds(elapsed));
    auto got = pacing_pause(e, load);
    ASSERT_OK(got) << elapsed << " at " << load;
    EXPECT_EQ(got->secs * 1000000000 + got->nanos, pause) << elapsed << " at " << load;
  }
  // A load so small that the wanted time exceeds 2^64 s cannot be slept.
  auto too_long = pacing_pause(Duration{1, 0}, 1e-30f);
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().chain_text(), "unwinding panic");
}

}  // namespace
}  // namespace rowpack::maintenance

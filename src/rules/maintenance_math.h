// The arithmetic of incremental maintenance, free of SQLite: chunk sizing,
// the training targets, the bytes-handled estimate, the deadline and the
// pacing pause. The float conversions are deliberate and fixed: 32-bit floats
// where the inputs are 32-bit, float-to-integer conversions that saturate
// (NaN gives 0), and seconds-to-duration conversions that are exact and round
// to the nearest nanosecond (ties to even), refusing what they cannot hold.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

#include "common/error.h"

namespace rowpack::maintenance {

// Saturating float-to-integer conversions: truncation toward zero, NaN gives
// 0, values beyond the range give the nearest bound.
int64_t saturating_i64(float value);
int64_t saturating_i64(double value);

// Signed addition that stops at the bounds instead of overflowing.
int64_t saturating_add(int64_t a, int64_t b);

// Rows per chunk update: step bytes over the average value size (integer
// division), at least one row. An average of 0 (all pending values empty)
// counts as 1 byte.
int64_t chunk_size(int64_t step_bytes, int64_t average_size);

// Average value size of a group (integer division, 0 for no rows).
int64_t average_size(int64_t total_bytes, int64_t count);

// Target dictionary size: total bytes as a 32-bit float times the ratio, at
// most `max_size`.
int64_t training_target_size(int64_t total_bytes, float dict_size_ratio, int64_t max_size);

// The sample values one training keeps stay under this many bytes (the
// trainer needs a copy of them as well), however large the group: training
// memory and time are bounded.
inline constexpr int64_t kMaxTrainingSampleBytes = int64_t{64} << 20;

// Threads one maintenance call (and one training) may use, the calling one
// included; more would only wait for a core. The command checks --jobs
// against it before it changes anything.
inline constexpr int64_t kMaxThreads = 256;

// Samples to draw: target (as a 32-bit float) times the ratio, divided by the
// average value size (as a 32-bit float); at most as many values of that
// average size as kMaxTrainingSampleBytes holds.
int64_t training_sample_count(int64_t target_size, float samples_ratio, int64_t average_size);

// total_bytes × (rows_done / count) in 64-bit floating point.
int64_t bytes_handled_estimate(int64_t total_bytes, int64_t rows_done, int64_t count);

// A non-negative span of time with the range of 2^64 seconds, wider than
// std::chrono::nanoseconds, so that any time limit below 2^64 s fits.
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;  // below 1000000000

  static Duration of(std::chrono::nanoseconds ns);  // negative counts as 0
  auto operator<=>(const Duration&) const = default;
};

// Exact conversion of a number of seconds, rounded to the nearest nanosecond
// (ties to even). Nothing for a negative or NaN value, or one of 2^64 s or more.
std::optional<Duration> duration_from_secs(double seconds);
// Whole seconds plus nanoseconds over 1e9, all in 32-bit floats.
float duration_as_secs_f32(Duration span);
// a - b; zero when b is not shorter than a.
Duration duration_minus(Duration a, Duration b);

// A point on the monotonic clock, kept as seconds and nanoseconds so that a
// deadline far in the future can still be represented.
struct Instant {
  int64_t secs = 0;
  uint32_t nanos = 0;

  static Instant of(std::chrono::steady_clock::time_point t);
  auto operator<=>(const Instant&) const = default;
};

// The span from `from` to `to`; zero when `to` is not later.
Duration time_between(Instant from, Instant to);

// start + limit seconds. Fails with the abandoned-handler error when the
// limit cannot be turned into a span (2^64 s or more) or the sum leaves the
// clock's range.
Result<Instant> deadline_after(Instant start, double limit_secs);

// Pause to take after a chunk that took `elapsed`, at target load `load`
// (> 0): w = elapsed / load in 32-bit float seconds; the pause is w - elapsed
// when that is longer than 1 ms, else zero. Fails with the abandoned-handler
// error when w cannot be represented (2^64 s or more).
Result<Duration> pacing_pause(Duration elapsed, float load);

// A pause longer than this is taken; shorter ones are dropped.
inline constexpr Duration kMinPause{0, 1000000};

// The smallest target load accepted. Below it a pause would be more than a
// million times as long as the chunk before it, which no caller means; the
// limit also keeps every pause a representable span.
inline constexpr float kMinTargetLoad = 1e-6F;

}  // namespace rowpack::maintenance

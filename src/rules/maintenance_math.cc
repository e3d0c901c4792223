/*
 * Turns sizes, ratios and times into bounded integers, spans and deadlines through functions that
 * share no state. The size estimates compute in floating point and end in saturating_i64, so an
 * infinite or NaN quotient still becomes a defined count. Both deadline_after and pacing_pause
 * send their seconds through duration_from_secs, which splits a double into whole seconds and a
 * remainder and scales that remainder with the 128-bit helpers. The time code depends on nanos
 * staying below one second, both for comparing values and for its single carry or borrow.
 */
#include "rules/maintenance_math.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rowpack::maintenance {

namespace {

constexpr uint32_t kNanosPerSec = 1000000000;
constexpr double kTwoPow63 = 9223372036854775808.0;

// The 128-bit product of a 64-bit and a 32-bit factor, as two words. Written
// out because 32-bit targets have no 128-bit integer type.
struct Wide {
  uint64_t hi = 0;
  uint64_t lo = 0;
};

Wide multiply(uint64_t a, uint32_t b) {
  const uint64_t lo_part = (a & 0xffffffffu) * b;  // < 2^64
  const uint64_t hi_part = (a >> 32) * b;          // < 2^64, weighs 2^32
  Wide r;
  r.lo = lo_part + (hi_part << 32);
  // An unsigned sum that wrapped is smaller than either addend, so the comparison recovers the
  // carry out of the low word.
  r.hi = (hi_part >> 32) + (r.lo < lo_part ? 1 : 0);
  return r;
}

// Bit `k` (0-based) of the wide value.
bool bit(const Wide& w, unsigned k) {
  if (k >= 128) return false;
  return k >= 64 ? ((w.hi >> (k - 64)) & 1u) != 0 : ((w.lo >> k) & 1u) != 0;
}

// The wide value shifted right by `k`, as long as the result fits 64 bits.
uint64_t shift_right(const Wide& w, unsigned k) {
  if (k >= 128) return 0;
  if (k >= 64) return w.hi >> (k - 64);
  if (k == 0) return w.lo;
  // Here k is 1 to 63. The returns above matter because shifting a 64-bit word by 64 is undefined.
  return (w.lo >> k) | (w.hi << (64 - k));
}

// Whether any of the lowest `k` bits is set.
bool any_low_bits(const Wide& w, unsigned k) {
  if (k == 0) return false;
  if (k >= 128) return w.hi != 0 || w.lo != 0;
  if (k > 64) return w.lo != 0 || (w.hi & ((uint64_t{1} << (k - 64)) - 1)) != 0;
  if (k == 64) return w.lo != 0;
  return (w.lo & ((uint64_t{1} << k) - 1)) != 0;
}

}  // namespace

int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  // The largest int64_t has no exact double, but 2^63 does. Testing against it with >= keeps out
  // every value for which the cast below would be undefined.
  if (value >= kTwoPow63) return std::numeric_limits<int64_t>::max();
  if (value <= -kTwoPow63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

int64_t saturating_i64(float value) { return saturating_i64(static_cast<double>(value)); }

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which bound was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t chunk_size(int64_t step_bytes, int64_t average_size) {
  const int64_t divisor = average_size > 0 ? average_size : 1;
  const int64_t rows = step_bytes / divisor;
  return rows < 2 ? 1 : rows;
}

int64_t average_size(int64_t total_bytes, int64_t count) {
  if (count == 0) return 0;
  // The one quotient that does not fit: negating the minimum gives 2^63, one above the maximum.
  if (count == -1 && total_bytes == std::numeric_limits<int64_t>::min()) {
    return std::numeric_limits<int64_t>::max();
  }
  return total_bytes / count;
}

int64_t training_target_size(int64_t total_bytes, float dict_size_ratio, int64_t max_size) {
  return std::min(saturating_i64(static_cast<float>(total_bytes) * dict_size_ratio), max_size);
}

int64_t training_sample_count(int64_t target_size, float samples_ratio, int64_t average_size) {
  // An average of 0 divides by zero in floating point: a positive product gives infinity and then
  // the largest integer, which the cap below cuts to 67108864, while 0 / 0 is NaN and gives 0.
  // With an average of 1000 the cap is 67108 samples.
  const int64_t wanted = saturating_i64(static_cast<float>(target_size) * samples_ratio /
                                        static_cast<float>(average_size));
  return std::min(
      wanted, std::max<int64_t>(kMaxTrainingSampleBytes / std::max<int64_t>(average_size, 1), 1));
}

int64_t bytes_handled_estimate(int64_t total_bytes, int64_t rows_done, int64_t count) {
  // With both rows_done and count 0 the share is NaN, which ends up as an estimate of 0.
  const double share = static_cast<double>(rows_done) / static_cast<double>(count);
  return saturating_i64(static_cast<double>(total_bytes) * share);
}

Duration Duration::of(std::chrono::nanoseconds ns) {
  if (ns.count() <= 0) return {};
  const auto n = static_cast<uint64_t>(ns.count());
  return {n / kNanosPerSec, static_cast<uint32_t>(n % kNanosPerSec)};
}

std::optional<Duration> duration_from_secs(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  if (seconds == 0) return Duration{};
  int exponent = 0;
  const double fraction = std::frexp(seconds, &exponent);  // seconds = fraction × 2^exponent
  if (exponent > 64) return std::nullopt;                  // 2^64 s or more
  // seconds = mantissa × 2^(exponent - 53) exactly.
  const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  const int scale = exponent - 53;
  // The mantissa is below 2^53 and scale at most 11, so the shift stays within 64 bits. Values
  // this large have no fractional part.
  if (scale >= 0) return Duration{mantissa << scale, 0};

  // From here k is at least 1, so k - 1 below is a valid bit position. For 1.5 s, frexp gives 0.75
  // and exponent 1, so k is 52, whole is 1, part is 2^51 and the nanoseconds come to 500000000.
  const auto k = static_cast<unsigned>(-scale);
  const uint64_t whole = k >= 64 ? 0 : mantissa >> k;
  const uint64_t part = k >= 64 ? mantissa : mantissa & ((uint64_t{1} << k) - 1);
  // nanos = part × 1e9 / 2^k, rounded to nearest, ties to even.
  const Wide product = multiply(part, kNanosPerSec);
  uint64_t nanos = shift_right(product, k);
  const bool half = bit(product, k - 1);
  const bool below_half = any_low_bits(product, k - 1);
  if (half && (below_half || (nanos & 1u) != 0)) ++nanos;
  // Rounding can reach a full second: 0.9999999999 s rounds up to 1000000000 ns and must become 1
  // s to keep nanos in range.
  if (nanos >= kNanosPerSec) return Duration{whole + 1, 0};
  return Duration{whole, static_cast<uint32_t>(nanos)};
}

float duration_as_secs_f32(Duration span) {
  return static_cast<float>(span.secs) +
         static_cast<float>(span.nanos) / static_cast<float>(kNanosPerSec);
}

Duration duration_minus(Duration a, Duration b) {
  if (a <= b) return {};
  if (a.nanos >= b.nanos) return {a.secs - b.secs, a.nanos - b.nanos};
  // Borrows one second: 5 s 100 ns minus 3 s 200 ns is 1 s 999999900 ns.
  return {a.secs - b.secs - 1, a.nanos + kNanosPerSec - b.nanos};
}

Instant Instant::of(std::chrono::steady_clock::time_point t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / kNanosPerSec;
  int64_t rest = ns % kNanosPerSec;
  // Division truncates toward zero, so a time before the epoch needs moving down: -1 ns becomes -1
  // s plus 999999999 ns.
  if (rest < 0) {
    rest += kNanosPerSec;
    secs -= 1;
  }
  return {secs, static_cast<uint32_t>(rest)};
}

Duration time_between(Instant from, Instant to) {
  if (to <= from) return Duration{};
  // to > from, so the seconds differ by at least 0 and borrow at most one.
  uint64_t secs = static_cast<uint64_t>(to.secs) - static_cast<uint64_t>(from.secs);
  uint32_t nanos = to.nanos;
  if (nanos < from.nanos) {
    nanos += kNanosPerSec;
    --secs;
  }
  return Duration{secs, nanos - from.nanos};
}

Result<Instant> deadline_after(Instant start, double limit_secs) {
  const Error panic = Error::unwinding_panic();
  const std::optional<Duration> limit = duration_from_secs(limit_secs);
  if (!limit) return panic;
  // The cast to int64_t below needs this bound; a larger count would turn negative and move the
  // deadline backwards.
  if (limit->secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return panic;
  int64_t secs = 0;
  if (__builtin_add_overflow(start.secs, static_cast<int64_t>(limit->secs), &secs)) return panic;
  uint32_t nanos = start.nanos + limit->nanos;
  if (nanos >= kNanosPerSec) {
    nanos -= kNanosPerSec;
    if (__builtin_add_overflow(secs, int64_t{1}, &secs)) return panic;
  }
  return Instant{secs, nanos};
}

Result<Duration> pacing_pause(Duration elapsed, float load) {
  // At load 0.25, a chunk of 2 s wants 8 s in total, so the pause is 6 s. Should float rounding
  // put the wanted time below elapsed, duration_minus yields zero.
  const float wanted_secs = duration_as_secs_f32(elapsed) / load;
  const std::optional<Duration> wanted = duration_from_secs(static_cast<double>(wanted_secs));
  if (!wanted) return Error::unwinding_panic();
  const Duration pause = duration_minus(*wanted, elapsed);
  if (pause > kMinPause) return pause;
  return Duration{};
}

}  // namespace rowpack::maintenance

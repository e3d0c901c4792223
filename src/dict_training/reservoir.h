// Reservoir sampling with a fixed target count, free of SQLite and of any
// particular random source so that it can be driven deterministically.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace rowpack {

// The sample_count argument as a count, as wide as a memory size (64 or 32
// bits): truncated toward zero, negative values and NaN give 0, anything at
// or above 2^bits saturates.
inline size_t sample_count_to_wanted(double sample_count) {
  if (std::isnan(sample_count) || sample_count <= 0) return 0;
  // 2^bits is exactly representable; every double below it converts safely.
  const double two_to_bits = std::ldexp(1.0, std::numeric_limits<size_t>::digits);
  if (sample_count >= two_to_bits) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(sample_count);
}

class Reservoir {
 public:
  explicit Reservoir(size_t wanted) : wanted_(wanted) {}

  enum class Offer {
    Kept,        // appended or replaced an earlier sample
    Dropped,     // counted but not kept
    EmptyRange,  // wanted is 0: there is no slot to draw; nothing changed
  };

  // Offers one value. `draw(max)` must return an integer uniformly
  // distributed over [0, max]. Once the reservoir is full, the n values seen
  // before this one form the draw range [0, n - 1]; this value takes slot j
  // when j < wanted. The copy is made only when the value is kept.
  template <typename Draw>
  Offer offer(std::span<const std::byte> value, Draw&& draw) {
    const size_t n = seen_;
    if (n < wanted_) {
      samples_.emplace_back(reinterpret_cast<const char*>(value.data()), value.size());
      seen_ = n + 1;
      return Offer::Kept;
    }
    // n >= wanted here, so n == 0 only when wanted == 0.
    if (n == 0) return Offer::EmptyRange;
    const uint64_t j = draw(n - 1);
    seen_ = n + 1;
    if (j < wanted_) {
      // A fresh string rather than assign(): the old sample's memory is
      // released instead of lingering as spare capacity.
      samples_[static_cast<size_t>(j)] =
          std::string(reinterpret_cast<const char*>(value.data()), value.size());
      return Offer::Kept;
    }
    return Offer::Dropped;
  }

  size_t wanted() const { return wanted_; }
  size_t seen() const { return seen_; }
  const std::vector<std::string>& samples() const { return samples_; }

 private:
  // Counts as wide as a memory size: no more values than that are kept.
  size_t wanted_;
  size_t seen_ = 0;
  std::vector<std::string> samples_;
};

}  // namespace rowpack

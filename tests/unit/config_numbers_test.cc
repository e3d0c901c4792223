// The ratio fields take any JSON number, rounded to the nearest 32-bit
// float. Found by fuzzing the configuration reader: a zero with a large
// exponent came back as infinity, and a number beyond the float range was
// converted with undefined behaviour.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "rules/config.h"
#include "support/result_assertions.h"

namespace rowpack {
namespace {

struct NumberCase {
  const char* json_number;
  float ratio;
};

TEST(ConfigNumbers, RatiosRoundToTheNearestFloat) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr float kMax = std::numeric_limits<float>::max();
  const NumberCase cases[] = {
      {"0e111", 0.0f},
      {"0E+300", 0.0f},
      {"0.000e-5", 0.0f},
      {"-0e200", -0.0f},
      {"0.01", 0.01f},
      {"1e-7", 1e-7f},
      {"100.0", 100.0f},
      {"1e-50", 0.0f},
      {"3.4028234663852886e38", kMax},
      // Above the largest float, but by less than half a unit: still it.
      {"3.40282356e38", kMax},
      {"1e39", kInf},
      {"-1e300", -kInf},
      // An integer beyond 64 bits is a number like any other here.
      {"123456789012345678901234567890", 1.2345679e29f},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.json_number);
    const std::string json = std::string(R"({"table":"t","column":"c","compression_level":3,)") +
                             R"("dict_chooser":"'a'","dict_size_ratio":)" + c.json_number +
                             R"(,"train_dict_samples_ratio":)" + c.json_number + "}";
    auto parsed = parse_config(json);
    ASSERT_OK(parsed);
    EXPECT_EQ(parsed->dict_size_ratio, c.ratio);
    EXPECT_EQ(std::signbit(parsed->dict_size_ratio), std::signbit(c.ratio));
    EXPECT_EQ(parsed->train_dict_samples_ratio, c.ratio);
  }
}

}  // namespace
}  // namespace rowpack

#include "net/rate_meter.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;

TEST(RateMeter, SamplesAQuarterSecondApartAndSmoothsThem) {
  const auto start = RateMeter::Clock::time_point{} + 1h;
  RateMeter meter;
  meter.restart(0, start);
  // Too soon for a sample: nothing to report yet.
  EXPECT_FALSE(meter.sample(1'000, start + 100ms));
  // The first sample is taken as it is: 4,000 bytes in half a second.
  EXPECT_EQ(meter.sample(4'000, start + 500ms), 8'000);
  // Then a quarter of each new sample: 0.75 x 8,000 + 0.25 x 16,000.
  EXPECT_EQ(meter.sample(8'000, start + 750ms), 10'000);
  EXPECT_EQ(meter.rate(), 10'000);
  // A resumed transfer starts from its offset with no rate of its own.
  meter.restart(50'000, start + 2s);
  EXPECT_EQ(meter.rate(), 0);
  EXPECT_EQ(meter.sample(51'000, start + 3s), 1'000);
}

}  // namespace
}  // namespace tavrin

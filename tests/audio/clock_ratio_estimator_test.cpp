#include "audio/clock_ratio_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace audio {
namespace {

struct DriftCase {
  const char* name;
  double ppm;     // how fast the input crystal runs
  double jitter;  // stamp noise, in frames either way
};

void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class ClockRatio : public ::testing::TestWithParam<DriftCase> {};

// Blocks of varying size from a crystal off by `ppm`, stamped with noise: the loop must find
// the rate and place every block close to its true instant.
TEST_P(ClockRatio, FindsTheRateAndSmoothsTheStamps) {
  const DriftCase& c = GetParam();
  std::mt19937 random(7);
  std::uniform_real_distribution<double> noise(-c.jitter, c.jitter);
  std::uniform_int_distribution<int> blockSize(200, 1200);
  ClockRatioEstimator estimator;
  const double period = 1.0 / (1.0 + c.ppm * 1e-6);
  Frames captured = 0;
  double worstLate = 0.0;
  while (captured < 60 * kRate) {
    const Frames frames = blockSize(random);
    const double truth = 1000.0 + static_cast<double>(captured) * period;
    const double smoothed =
        estimator.addBlock(frames, static_cast<ClockTime>(std::llround(truth + noise(random))));
    if (captured > 20 * kRate) {  // once the loop has narrowed
      EXPECT_FALSE(estimator.discontinuous());
      worstLate = std::max(worstLate, std::abs(smoothed - truth));
    }
    captured += frames;
  }
  EXPECT_TRUE(estimator.settled());
  EXPECT_NEAR(estimator.inputPpm(), c.ppm, 2.0);
  EXPECT_LT(worstLate, c.jitter + 1.0);
}

INSTANTIATE_TEST_SUITE_P(Table, ClockRatio,
                         ::testing::Values(DriftCase{"SameClock", 0.0, 0.0},
                                           DriftCase{"SameClockNoisyStamps", 0.0, 24.0},
                                           DriftCase{"Fast200", 200.0, 0.5},
                                           DriftCase{"Slow200", -200.0, 0.5},
                                           DriftCase{"Fast50Noisy", 50.0, 24.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClockRatio, ExactStampsOnOneClockPassThroughUnchanged) {
  ClockRatioEstimator estimator;
  for (ClockTime t = 480; t < 10 * kRate; t += 480) {
    ASSERT_EQ(estimator.addBlock(480, t), static_cast<double>(t));
  }
  EXPECT_EQ(estimator.ratio(), 1.0);
}

TEST(ClockRatio, AGapTakesTheStampAndKeepsTheRate) {
  ClockRatioEstimator estimator;
  const double period = 1.0 / (1.0 + 200e-6);
  Frames captured = 0;
  for (; captured < 20 * kRate; captured += 480) {
    estimator.addBlock(480, std::llround(static_cast<double>(captured) * period));
  }
  const double ratio = estimator.ratio();
  captured += 3 * 480;  // three blocks lost
  const ClockTime stamp = std::llround(static_cast<double>(captured) * period);
  EXPECT_EQ(estimator.addBlock(480, stamp), static_cast<double>(stamp));
  EXPECT_TRUE(estimator.discontinuous());
  EXPECT_DOUBLE_EQ(estimator.ratio(), ratio);
  captured += 480;
  estimator.addBlock(480, std::llround(static_cast<double>(captured) * period));
  EXPECT_FALSE(estimator.discontinuous());
}

}  // namespace
}  // namespace audio

#include "audio/clock_ratio_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace audio {
namespace {

struct RateCase {
  const char* name;
  double ppm;     // how fast the input crystal runs
  double jitter;  // stamp noise, in frames either way
  bool offRate;   // what 60 s of stamps must show
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class ClockRatio : public ::testing::TestWithParam<RateCase> {};

// Blocks of varying size from a crystal off by `ppm`, stamped with noise: another crystal is
// found only after the long window, and one crystal never, however noisy its stamps.
TEST_P(ClockRatio, CallsTheInputOffRateOnlyOnLongEvidence) {
  const RateCase& c = GetParam();
  std::mt19937 random(7);
  std::uniform_real_distribution<double> noise(-c.jitter, c.jitter);
  std::uniform_int_distribution<int> blockSize(200, 1200);
  ClockRatioEstimator estimator;
  const double period = 1.0 / (1.0 + c.ppm * 1e-6);
  Frames captured = 0;
  double worstLine = 0.0;
  while (captured < 60 * kRate) {
    const Frames frames = blockSize(random);
    const double truth = 1000.0 + static_cast<double>(captured) * period;
    estimator.addBlock(frames, static_cast<double>(std::llround(truth + noise(random))));
    captured += frames;
    if (captured < 19 * kRate) {
      EXPECT_FALSE(estimator.offRate()) << "at " << captured;
    }
    if (captured > 30 * kRate) {
      worstLine = std::max(worstLine, std::abs(estimator.clockTimeAt(captured) -
                                               (1000.0 + static_cast<double>(captured) * period)));
    }
  }
  EXPECT_EQ(estimator.offRate(), c.offRate);
  if (c.offRate) {
    EXPECT_NEAR(estimator.inputPpm(), c.ppm, 2.0 + c.jitter / 20.0);
    // The fitted line lies on the true instants, far closer than the stamps' noise.
    EXPECT_LT(worstLine, 1.0 + c.jitter / 4.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ClockRatio,
                         ::testing::Values(RateCase{"OneClock", 0.0, 0.0, false},
                                           RateCase{"OneClockHeavyJitter", 0.0, 240.0, false},
                                           RateCase{"OneClockJitterOfAQuantum", 0.0, 1024.0, false},
                                           RateCase{"BelowTheFloor", 10.0, 0.5, false},
                                           RateCase{"Fast200", 200.0, 0.5, true},
                                           RateCase{"Slow200", -200.0, 0.5, true},
                                           RateCase{"Fast200HeavyJitter", 200.0, 240.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stamps that jump by a quantum for a moment and back, and a gap taken out with shift(): one
// crystal still.
TEST(ClockRatio, JumpsAndShiftedGapsAreNoRate) {
  ClockRatioEstimator estimator;
  double gap = 0.0;
  for (Frames captured = 0; captured < 60 * kRate; captured += 480) {
    const auto block = captured / 480;
    if (block == 3000) {
      gap += 4800.0;
      estimator.shift(4800.0);
    }
    const double jump = block % 500 < 3 ? 1024.0 : 0.0;
    estimator.addBlock(480, static_cast<double>(captured) + gap + jump);
  }
  EXPECT_FALSE(estimator.offRate());
  EXPECT_NEAR(estimator.inputPpm(), 0.0, 1.0);
  EXPECT_NEAR(estimator.clockTimeAt(estimator.counted()),
              static_cast<double>(estimator.counted()) + gap, 1.0);
}

}  // namespace
}  // namespace audio

#include "audio/pulse_line_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <string>

namespace audio {
namespace {

// Readings like the capture timing: one every 2400 frames of a stream whose true line is
// y = offset + slope * x, each off by up to `noise` frames.
struct Following {
  const char* name;
  double ppm;    // how far the true slope is from nominal
  double noise;  // largest reading error, in frames
  double worst;  // how far the line may then lie from the truth, in frames
};

class LineTrackerFollows : public testing::TestWithParam<Following> {};

TEST_P(LineTrackerFollows, NoisyReadingsOfADriftingLine) {
  const Following c = GetParam();
  LineTracker line({.nominalSlope = 1.0, .maxSlopeError = 1e-3, .snap = 96});
  std::mt19937 random(7);
  std::uniform_real_distribution<double> noise(-c.noise, c.noise);
  const double slope = 1.0 + c.ppm * 1e-6;
  const auto truth = [&](double x) { return 400.0 + slope * x; };
  double worst = 0;
  for (int i = 0; i < 2000; ++i) {  // 100 s of readings
    const double x = i * 2400.0;
    line.observe(x, truth(x) + noise(random));
    if (i >= 300) worst = std::max(worst, std::abs(line.at(x + 1200) - truth(x + 1200)));
  }
  EXPECT_LE(worst, c.worst) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, LineTrackerFollows,
                         testing::Values(Following{"steady", 0, 20, 6},
                                         Following{"input fast", 200, 20, 6},
                                         Following{"input slow", -200, 20, 6},
                                         Following{"clean", 150, 0, 0.5}),
                         [](const testing::TestParamInfo<Following>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(LineTracker, OneWildReadingBarelyMovesTheLineButALastingJumpIsTakenAtOnce) {
  LineTracker line({.nominalSlope = 1.0, .maxSlopeError = 1e-3, .snap = 96});
  for (int i = 0; i < 50; ++i) line.observe(i * 2400.0, 400.0 + i * 2400.0);
  const auto error = [&](double x, double offset) { return line.at(x) - (offset + x); };

  line.observe(50 * 2400.0, 400.0 + 50 * 2400.0 + 500);  // one reading far off
  EXPECT_LT(std::abs(error(50 * 2400.0, 400)), 2.0);

  // The stream lost 3000 frames: every reading from here on is that much later.
  for (int i = 51; i < 54; ++i) line.observe(i * 2400.0, 3400.0 + i * 2400.0);
  EXPECT_DOUBLE_EQ(error(53 * 2400.0, 3400), 0.0);
  EXPECT_DOUBLE_EQ(line.slope(), 1.0);
}

}  // namespace
}  // namespace audio

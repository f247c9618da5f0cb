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
  LineTracker line({.nominalSlope = 1.0, .maxSlopeError = 1e-3, .snap = 96, .clip = 24});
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

void PrintTo(const Following& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Cases, LineTrackerFollows,
                         testing::Values(Following{"steady", 0, 20, 8},
                                         Following{"input fast", 200, 20, 8},
                                         Following{"input slow", -200, 20, 8},
                                         Following{"clean", 150, 0, 1}),
                         [](const testing::TestParamInfo<Following>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(LineTracker, StrayReadingsBarelyMoveTheLineButAJumpTheyAgreeOnIsTakenWhole) {
  LineTracker line({.nominalSlope = 1.0, .maxSlopeError = 1e-3, .snap = 96, .clip = 24});
  const double period = 2400;
  int i = 0;
  const auto truth = [&](double offset) { return offset + i * period; };
  const auto error = [&](double offset) { return line.at(i * period) - truth(offset); };
  // The very first reading strays; the line starts from the median of the first three.
  line.observe(0, truth(400) + 500);
  for (i = 1; i < 3; ++i) line.observe(i * period, truth(400));
  EXPECT_TRUE(line.locked());
  EXPECT_DOUBLE_EQ(error(400), 0.0);
  for (; i < 100; ++i) line.observe(i * period, truth(400));

  // Strays of either sign, even huge ones, a few in a row.
  for (const double stray : {900.0, -900.0, 50000.0, 300.0, 300.0, 300.0, -40000.0}) {
    line.observe(i * period, truth(400) + stray);
    ++i;
  }
  for (int k = 0; k < 3; ++k, ++i) line.observe(i * period, truth(400));
  EXPECT_LT(std::abs(error(400)), 3.0);

  // The stream lost 300 frames: every reading from here on is that much later. Once most of
  // the recent readings agree, the line takes the jump whole.
  const int jumpedAt = i;
  for (; std::abs(error(700)) > 1.0 && i < jumpedAt + 20; ++i) line.observe(i * period, truth(700));
  EXPECT_GE(i - jumpedAt, 3) << "a jump was believed on too few readings";
  EXPECT_LE(i - jumpedAt, 5) << "the jump was taken late or never";
  for (int k = 0; k < 50; ++k, ++i) line.observe(i * period, truth(700));
  EXPECT_LT(std::abs(error(700)), 1.0);
}

TEST(LineTracker, AShiftPastTheClipButShortOfTheSnapIsTakenWholeOnceTheReadingsAgree) {
  LineTracker line({.nominalSlope = 1.0, .maxSlopeError = 1e-3, .snap = 240, .clip = 48});
  const double period = 2400;
  int i = 0;
  for (; i < 100; ++i) line.observe(i * period, 400 + i * period);
  // The server's graph lost 150 frames: too small to snap, but a clip-limited step would take
  // well over a hundred readings to follow it.
  const int shiftedAt = i;
  const auto error = [&] { return line.at(i * period) - (250 + i * period); };
  for (; std::abs(error()) > 1.0 && i < shiftedAt + 40; ++i)
    line.observe(i * period, 250 + i * period);
  EXPECT_LE(i - shiftedAt, 12) << "the shift was followed a clip at a time";
  EXPECT_GE(i - shiftedAt, 7) << "the shift was believed on too few readings";
}

TEST(LineTracker, ASlopeFarFromNominalIsFoundWithinTheStartBoost) {
  // A null sink at short blocks runs about 0.1 % fast; the line starts at the nominal slope.
  LineTracker line({.nominalSlope = 1.0,
                    .maxSlopeError = 2e-3,
                    .snap = 240,
                    .clip = 48,
                    .startBoost = 8,
                    .settleReadings = 100});
  std::mt19937 random(3);
  std::uniform_real_distribution<double> noise(-5, 5);
  const double period = 2400;
  const auto truth = [](double x) { return 400 + (1 + 1e-3) * x; };
  double worstAfterStart = 0;
  for (int i = 0; i < 2000; ++i) {
    const double x = i * period;
    line.observe(x, truth(x) + noise(random));
    if (i >= 100) worstAfterStart = std::max(worstAfterStart, std::abs(line.at(x) - truth(x)));
  }
  EXPECT_LE(worstAfterStart, 10.0);
  EXPECT_NEAR(line.slope(), 1 + 1e-3, 2e-5);
}


// Readings that can only lag (a monitor's, where the server leaves out what it holds back): a
// line that follows a low rank of its window stays on the readings that do not lag through long
// runs of late ones, and still takes a jump the other way (audio the server dropped makes every
// later reading name a later frame) within a few readings.
TEST(LineTracker, ALowRankIgnoresLongRunsOfLateReadingsButTakesAJumpAhead) {
  LineTracker line({.nominalSlope = 1.0,
                    .maxSlopeError = 0,
                    .snap = 384,
                    .clip = 24,
                    .startBoost = 3,
                    .settleReadings = 100,
                    .window = LineTracker::kMaxWindow,
                    .startReadings = 21,
                    .quantile = 3.0 / (LineTracker::kMaxWindow - 1)});
  std::mt19937 random(11);
  std::uniform_real_distribution<double> lag(0, 470);
  const double period = 2400;
  double offset = 400;
  double worst = 0;
  int i = 0;
  // Runs of 38 late readings, each five on the truth apart.
  for (; i < 400; ++i) {
    const bool late = i % 43 >= 5;
    // A late reading names an earlier frame for the same clock time.
    line.observe(i * period - (late ? lag(random) : 0), i * period + offset);
    if (i >= 21) worst = std::max(worst, std::abs(line.at(i * period) - (i * period + offset)));
  }
  EXPECT_LE(worst, 2.0);
  // 600 frames lost: from here each reading names a frame 600 later for the same clock time.
  const int lostAt = i;
  const auto error = [&] { return line.at(i * period) - (i * period + offset - 600); };
  for (; std::abs(error()) > 1.0 && i < lostAt + 20; ++i)
    line.observe(i * period + 600, i * period + offset);
  EXPECT_LE(i - lostAt, 5) << "the jump was taken late or never";
}

}  // namespace
}  // namespace audio

/*
 * Checks the round-trip analysis on captures computed in memory, with no sound server, so the
 * right answer to each is known beforehand. A Capture describes how the bursts come back, make
 * turns it into samples, and the analysis must return the expected verdict and, where it measures,
 * the lags that were put in. Two smaller tests cover a capture that ends early and the played
 * signal itself, whose burst positions make builds on.
 */
#include "audio/round_trip_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace audio {
namespace {

// A capture made up as a server would deliver it: each burst delayed by its own lag (any
// fraction of a frame: the burst is evaluated between its samples), scaled, with noise added
// and, where the level passes full scale, clipped as a converter would.
struct Capture {
  std::array<double, RoundTripSignal::kBursts> lags{};
  // Negative inverts the polarity; zero leaves nothing but the noise.
  double gain = 0.5;
  double noise = 0.0;  // RMS of white noise over the whole capture
};

std::vector<float> make(const Capture& c) {
  std::vector<float> capture(RoundTripSignal::kLength);
  // The fixed seed gives each call the same noise sequence, so a failing case fails again on the
  // next run.
  std::mt19937 random(20240611);
  std::normal_distribution<double> gauss(0.0, c.noise);
  for (Frames i = 0; i < RoundTripSignal::kLength; ++i) {
    double x = c.noise > 0.0 ? gauss(random) : 0.0;
    for (int k = 0; k < RoundTripSignal::kBursts; ++k) {
      // A fractional lag moves the burst between frames: with a lag of 0.33, the frame at
      // burstStart(k) takes the burst at -0.33 and the next one at 0.67. A negative lag brings it
      // in early.
      const double from = static_cast<double>(RoundTripSignal::burstStart(k)) + c.lags[k];
      x += c.gain * RoundTripSignal::burstAt(static_cast<double>(i) - from);
    }
    // Clamped only once noise and bursts are summed, since a converter clips the whole input and
    // not its parts.
    capture[i] = static_cast<float>(std::clamp(x, -1.0, 1.0));
  }
  return capture;
}

Capture lateBy(double lag, double gain = 0.5, double noise = 0.0) {
  return {.lags = {lag, lag, lag}, .gain = gain, .noise = noise};
}

struct Case {
  const char* name;
  Capture capture;
  RoundTripVerdict verdict;
  // Read only when the verdict is kMeasured; the noisy case widens it to 0.1.
  double tolerance = 0.01;  // frames, where measured
};

const char* text(RoundTripVerdict verdict) {
  switch (verdict) {
    case RoundTripVerdict::kMeasured:
      return "measured";
    case RoundTripVerdict::kNothingHeard:
      return "nothing heard";
    case RoundTripVerdict::kClipped:
      return "clipped";
    case RoundTripVerdict::kTooNoisy:
      return "too noisy";
    case RoundTripVerdict::kDisagree:
      return "disagree";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new verdict has no text.
  return "?";
}

TEST(RoundTripAnalysis, FindsTheLagToAFractionOfAFrameOrSaysWhyNot) {
  const Frames ms = kFramesPerMillisecond;
  // The two cases around the agreement limit go by 48 frames to a millisecond, so a tenth is 4.8
  // frames: lags spread over 4.6 still measure, lags spread over 5 disagree.
  const Case cases[] = {
      {"whole frames late", lateBy(37 * ms + 7), RoundTripVerdict::kMeasured},
      {"a fraction of a frame late", lateBy(37 * ms + 7.37), RoundTripVerdict::kMeasured},
      {"early: the server over-reports", lateBy(-(8 * ms + 0.62)), RoundTripVerdict::kMeasured},
      {"a third of a frame", lateBy(0.33), RoundTripVerdict::kMeasured},
      {"a wireless headset's quarter second", lateBy(250 * ms + 0.5, 0.2),
       RoundTripVerdict::kMeasured},
      {"near the latest looked for", lateBy(740 * ms + 0.81), RoundTripVerdict::kMeasured},
      {"near the earliest looked for", lateBy(-(240 * ms + 0.19)), RoundTripVerdict::kMeasured},
      {"the microphone's polarity inverted", lateBy(101.6, -0.6), RoundTripVerdict::kMeasured},
      {"quiet, in a quiet room", lateBy(1234.56, 0.01, 1e-5), RoundTripVerdict::kMeasured},
      {"a little noise", lateBy(2 * ms + 0.4, 0.5, 0.003), RoundTripVerdict::kMeasured, 0.1},
      {"bursts within a tenth of a millisecond",
       {.lags = {100.0, 102.5, 104.6}, .gain = 0.5},
       RoundTripVerdict::kMeasured},
      {"silence: nothing connected", lateBy(0, 0.0), RoundTripVerdict::kNothingHeard},
      {"far too quiet", lateBy(500, 1e-4), RoundTripVerdict::kNothingHeard},
      {"a room's noise, no signal", lateBy(0, 0.0, 0.02), RoundTripVerdict::kNothingHeard},
      {"one burst missing",
       {.lags = {10.0, 10.0, 900 * ms}, .gain = 0.5},
       RoundTripVerdict::kNothingHeard},
      {"loud noise mixed in", lateBy(300, 0.5, 0.1), RoundTripVerdict::kTooNoisy},
      {"noise only 13 dB below", lateBy(300, 0.5, 0.02), RoundTripVerdict::kTooNoisy},
      {"clipped", lateBy(300, 6.0), RoundTripVerdict::kClipped},
      {"bursts a millisecond apart",
       {.lags = {100.0, 148.0, 100.0}, .gain = 0.5},
       RoundTripVerdict::kDisagree},
      {"bursts just past a tenth of a millisecond",
       {.lags = {100.0, 105.0, 102.0}, .gain = 0.5},
       RoundTripVerdict::kDisagree},
  };
  // One analysis serves all cases in turn, so anything it wrongly kept from one capture could show
  // in the next.
  RoundTripAnalysis analysis;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RoundTripFinding finding = analysis.analyse(make(c.capture));
    // The std::string makes this compare the words, not two pointers, and a failure prints them.
    EXPECT_EQ(text(finding.verdict), std::string(text(c.verdict)))
        << "signal " << finding.signalDb << " dB, noise " << finding.noiseDb << " dB, spread "
        << finding.spread << " frames, " << finding.clippedSamples << " clipped";
    if (c.verdict != RoundTripVerdict::kMeasured) continue;
    std::array<double, RoundTripSignal::kBursts> sorted = c.capture.lags;
    std::sort(sorted.begin(), sorted.end());
    // The overall lag is the median of the three: for 100, 102.5 and 104.6 it is 102.5, not the
    // mean.
    EXPECT_NEAR(finding.lag, sorted[1], c.tolerance);
    for (int k = 0; k < RoundTripSignal::kBursts; ++k)
      EXPECT_NEAR(finding.lags[k], c.capture.lags[k], c.tolerance) << "burst " << k;
  }
}

TEST(RoundTripAnalysis, ACaptureCutShortCountsAsSilenceWhereItEnds) {
  RoundTripAnalysis analysis;
  std::vector<float> capture = make(lateBy(480.25));
  // Cuts at the third burst's undelayed start; its return would begin 480.25 frames later, so none
  // of it is left.
  capture.resize(static_cast<size_t>(RoundTripSignal::burstStart(2)));
  EXPECT_EQ(analysis.analyse(capture).verdict, RoundTripVerdict::kNothingHeard);
}

TEST(RoundTripSignal, PlaysEachBurstAtItsStartAndSilenceAroundIt) {
  const RoundTripSignal signal;
  for (int k = 0; k < RoundTripSignal::kBursts; ++k) {
    const Frames start = RoundTripSignal::burstStart(k);
    EXPECT_EQ(signal.at(start - 1), 0.0f);
    // Steps of 97 frames sample the burst across its length without comparing every frame.
    for (Frames i = 0; i < RoundTripSignal::kBurstFrames; i += 97)
      ASSERT_EQ(signal.at(start + i), signal.burst()[i]);
    EXPECT_EQ(signal.at(start + RoundTripSignal::kBurstFrames), 0.0f);
  }
  const float peak = *std::max_element(signal.burst().begin(), signal.burst().end());
  EXPECT_NEAR(peak, RoundTripSignal::kAmplitude, 0.001);
  // The lead-in before the first burst's earliest return is all the noise window sees.
  EXPECT_GT(RoundTripSignal::kNoiseFrames, 100 * kFramesPerMillisecond);
}

}  // namespace
}  // namespace audio

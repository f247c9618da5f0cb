// A microphone on its own crystal, 200 ppm fast or slow: the take must not drift away from the
// accompaniment, over ten minutes, through a pause and resume.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "recording_rig.h"

namespace media::testing {
namespace {

using audio::Frames;

constexpr Frames kClickEvery = audio::kRate;

// A short triangle at the start of every second of the accompaniment.
float click(Frames x) {
  const Frames d = x % kClickEvery;
  const Frames distance = std::min(d, kClickEvery - d);
  return distance < 6 ? 0.8f * (1.0f - static_cast<float>(distance) / 6.0f) : 0.0f;
}

// Where the click nearest `expected` lies in the take, to a fraction of a frame.
double locateClick(const std::vector<std::int16_t>& take, Frames expected) {
  const Frames from = std::max<Frames>(0, expected - 2000);
  const Frames to = std::min<Frames>(static_cast<Frames>(take.size()), expected + 2000);
  Frames peak = from;
  for (Frames p = from; p < to; ++p) {
    if (take[p] > take[peak]) peak = p;
  }
  double weight = 0.0;
  double moment = 0.0;
  for (Frames p = std::max(from, peak - 8); p < std::min(to, peak + 9); ++p) {
    const double w = std::max(0, static_cast<int>(take[p]));
    weight += w;
    moment += w * static_cast<double>(p);
  }
  return weight > 0 ? moment / weight : -1e9;
}

class ClockDrift : public ::testing::TestWithParam<double> {};

TEST_P(ClockDrift, TakeStaysWithinAMillisecondOfTheAccompaniment) {
  audio::SimulatedDevice device({.inputPpm = GetParam()});
  SignalPlayer player(device, click);
  auto recorder = openRecorder(device);
  constexpr Frames kMinute = 60 * audio::kRate;

  run(device, *recorder, 4800);
  player.play(0);
  recorder->setCommand("Record");
  run(device, *recorder, 5 * kMinute);
  player.pause();
  recorder->setCommand("Stop");
  run(device, *recorder, 2 * audio::kRate);
  player.play(player.position());
  recorder->setCommand("Record");
  run(device, *recorder, 5 * kMinute);
  player.pause();
  recorder->setCommand("Stop");
  run(device, *recorder, audio::kRate);

  EXPECT_TRUE(recorder->resampling());
  EXPECT_EQ(recorder->droppedBlocks(), 0u);
  const std::vector<std::int16_t> take = recorder->takeSamples();
  ASSERT_GT(static_cast<Frames>(take.size()), 10 * kMinute - audio::kRate);
  double last = 0.0;
  double worst = 0.0;
  Frames worstAt = 0;
  for (Frames x = kClickEvery; x + 2000 < static_cast<Frames>(take.size()); x += kClickEvery) {
    const double error = locateClick(take, x) - static_cast<double>(x);
    last = error;
    if (std::abs(error) > std::abs(worst)) {
      worst = error;
      worstAt = x;
    }
  }
  std::printf("input %+.0f ppm: worst click offset %.2f frames (%.3f ms) at %.0f s, last %.2f\n",
              GetParam(), worst, worst / 48.0, static_cast<double>(worstAt) / audio::kRate, last);
  EXPECT_LT(std::abs(worst), static_cast<double>(audio::kFramesPerMillisecond));
}

INSTANTIATE_TEST_SUITE_P(Ppm, ClockDrift, ::testing::Values(200.0, -200.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                           return info.param > 0 ? "Fast" : "Slow";
                         });

}  // namespace
}  // namespace media::testing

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

// One second at the device rate, so click number n belongs at frame n times kRate.
constexpr Frames kClickEvery = audio::kRate;

// A click at the start of every second of the accompaniment.
float secondClick(Frames x) { return click(x, kClickEvery); }

class ClockDrift : public ::testing::TestWithParam<double> {};

// The two five-minute passes share one take. The second Record is given no start point and the
// player goes on from its own halted position, so the two must agree on where the pause fell.
TEST_P(ClockDrift, TakeStaysWithinAMillisecondOfTheAccompaniment) {
  audio::SimulatedDevice device({.inputPpm = GetParam()});
  SignalPlayer player(device, secondClick);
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
  // A take more than a second short of ten minutes ends the test here, since the loop below would
  // check fewer clicks without saying so.
  ASSERT_GT(static_cast<Frames>(take.size()), 10 * kMinute - audio::kRate);
  double last = 0.0;
  double worst = 0.0;
  Frames worstAt = 0;
  // The search reaches 2000 frames, about 42 ms, so the loop stops that far before the end of the
  // take. Drift left in would outrun it: 200 ppm of a five-minute pass is 2880 frames.
  for (Frames x = kClickEvery; x + 2000 < static_cast<Frames>(take.size()); x += kClickEvery) {
    const std::optional<double> at = locateClick(take, x, 2000);
    ASSERT_TRUE(at.has_value()) << "no click near " << x;
    const double error = *at - static_cast<double>(x);
    last = error;
    // Compared by size but kept with its sign, so the printed offset tells early from late.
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

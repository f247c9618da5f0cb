// The recorder's read-only view of the take, as the player's face reads it: the waveform's
// peaks are the take's own, the level follows the input within 50 ms, clips are counted while
// recording and only then, and the frames for playing back are the take's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "recording_rig.h"

namespace media::testing {
namespace {

using audio::Frames;

// The peaks of `take` as the view defines them: the largest magnitude of each 480 frames.
std::vector<float> peaksOf(const std::vector<std::int16_t>& take) {
  std::vector<float> peaks;
  for (std::size_t from = 0; from < take.size(); from += TakeView::kPeakFrames) {
    int largest = 0;
    for (std::size_t i = from; i < std::min(take.size(), from + TakeView::kPeakFrames); ++i)
      largest = std::max(largest, std::abs(int{take[i]}));
    peaks.push_back(static_cast<float>(largest) / 32768.0f);
  }
  return peaks;
}

std::vector<float> viewPeaks(const TakeView& view) {
  const std::span<const float> peaks = view.takePeaks();
  return {peaks.begin(), peaks.end()};
}

TEST(TakeView, ThePeaksAreTheTakesOwnWhileRecordingAndAfterARetake) {
  // A tone whose level moves (41 frames a step, off the 480 grid), then another in the retake.
  float loudness = 0.3f;
  audio::SimulatedDevice device({.blockFrames = 41, .microphone = [&](double t) {
                                   const double level = loudness * (0.5 + 0.5 * std::sin(t / 3000));
                                   return static_cast<float>(level * std::sin(t / 7.0));
                                 }});
  auto recorder = openRecorder(device);
  const TakeView& view = *recorder->takeView();
  EXPECT_TRUE(viewPeaks(view).empty());
  recorder->setCommand("Record");
  std::uint64_t revision = view.takePeaksRevision();
  for (int step = 0; step < 10; ++step) {
    run(device, *recorder, 4'801);
    EXPECT_EQ(viewPeaks(view), peaksOf(recorder->takeSamples())) << "step " << step;
    EXPECT_NE(view.takePeaksRevision(), revision);
    revision = view.takePeaksRevision();
  }
  recorder->setCommand("Stop");
  run(device, *recorder, 9'600);
  EXPECT_EQ(viewPeaks(view), peaksOf(recorder->takeSamples()));
  // Nothing changed: the same count.
  revision = view.takePeaksRevision();
  run(device, *recorder, 4'800);
  EXPECT_EQ(view.takePeaksRevision(), revision);

  // A retake in the middle, louder: the new audio replaces the old in the peaks too.
  const std::vector<float> before = viewPeaks(view);
  loudness = 0.9f;
  recorder->setFrom(300);
  recorder->setCommand("Record");
  run(device, *recorder, 9'600);
  recorder->setCommand("Stop");
  run(device, *recorder, 9'600);
  const std::vector<std::int16_t> take = recorder->takeSamples();
  EXPECT_EQ(viewPeaks(view), peaksOf(take));
  const std::vector<float> after = viewPeaks(view);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_NE(std::vector<float>(before.begin() + 32, before.begin() + 48),
            std::vector<float>(after.begin() + 32, after.begin() + 48));
  // The frames for playing back are the take's.
  const auto frames = view.takeFrames();
  ASSERT_NE(frames, nullptr);
  std::vector<std::int16_t> copied(static_cast<std::size_t>(frames->size()));
  frames->read(0, copied);
  EXPECT_EQ(copied, take);

  recorder->setCommand("close");
  EXPECT_TRUE(viewPeaks(view).empty());
  EXPECT_EQ(view.takeFrames(), nullptr);
}

TEST(TakeView, TheLevelFollowsTheInputWithin50Milliseconds) {
  float level = 0.1f;
  audio::SimulatedDevice device({.blockFrames = 41, .microphone = [&](double) { return level; }});
  WaveRecorder recorder(device);
  EXPECT_FALSE(recorder.takeView()->inputLevel().live);
  recorder.setDeviceType("WaveAudio");
  recorder.setCommand("Open");
  run(device, recorder, 4'800);
  InputLevel shown = recorder.takeView()->inputLevel();
  EXPECT_TRUE(shown.live);
  EXPECT_NEAR(shown.peak, 0.1f, 1.0f / 32768);
  // Louder: shown once 50 ms of it have been captured, and the quieter input is forgotten 50 ms
  // after it ended.
  level = 0.5f;
  run(device, recorder, 2'400 + device.config().inputDelay);
  EXPECT_NEAR(recorder.takeView()->inputLevel().peak, 0.5f, 1.0f / 32768);
  level = 0.2f;
  run(device, recorder, 2'400 + 480 + device.config().inputDelay);
  EXPECT_NEAR(recorder.takeView()->inputLevel().peak, 0.2f, 1.0f / 32768);
  // No take open: no stream, no level.
  recorder.setCommand("close");
  EXPECT_FALSE(recorder.takeView()->inputLevel().live);
}

TEST(TakeView, FullScaleWhileRecordingCountsClipsAndQuietOrPausedInputDoesNot) {
  // Bursts of full scale 20 ms long every half second; `peak` between them.
  float peak = 0.5f;
  bool bursts = true;
  audio::SimulatedDevice device({.blockFrames = 41, .microphone = [&](double t) {
                                   const bool burst =
                                       bursts && std::fmod(t, 24'000.0) < 960.0 && t > 4'800;
                                   const float level = burst ? 1.0f : peak;
                                   return std::fmod(t, 2.0) < 1.0 ? level : -level;
                                 }});
  auto recorder = openRecorder(device);
  const TakeView& view = *recorder->takeView();
  run(device, *recorder, 48'000);  // open but not recording: nothing counts
  EXPECT_EQ(view.clipCount(), 0);
  recorder->setCommand("Record");
  run(device, *recorder, 3 * 24'000);
  EXPECT_EQ(view.clipCount(), 3);
  recorder->setCommand("Stop");
  run(device, *recorder, 48'000);
  EXPECT_EQ(view.clipCount(), 3);  // kept until the next take
  recorder->setCommand("Record");
  bursts = false;
  peak = 0.99f;  // loud, but short of full scale
  run(device, *recorder, 48'000);
  EXPECT_EQ(view.clipCount(), 3);
  recorder->setCommand("Stop");
  recorder->setCommand("Open");
  EXPECT_EQ(view.clipCount(), 0);
}

}  // namespace
}  // namespace media::testing

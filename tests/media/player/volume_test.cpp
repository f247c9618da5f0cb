/*
 * Checks the mapping from volume to gain, then the ramp that applies a gain to interleaved stereo
 * samples in place. The ramp keeps its current gain between calls, so the glide test feeds one
 * ramp in successive blocks and inspects the joined result.
 */
#include "media/player/volume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace media {
namespace {

using audio::Frames;

TEST(Volume, GainCurveIsUnityAtOneHundredSilentAtZeroAndCubicBetween) {
  const struct {
    int volume;
    float gain;
  } cases[] = {{100, 1.0f}, {0, 0.0f}, {50, 0.125f}, {-5, 0.0f}, {250, 1.0f}};
  // Exact comparison works because 50 gives 0.5 cubed, 0.125, which a float holds exactly; -5 and
  // 250 clamp to the ends.
  for (const auto& c : cases) EXPECT_EQ(gainForVolume(c.volume), c.gain) << c.volume;
  for (int v = 1; v <= 100; ++v) EXPECT_LT(gainForVolume(v - 1), gainForVolume(v)) << v;
}

TEST(Volume, UnityLeavesEverySampleBitExact) {
  VolumeRamp ramp(1.0f);
  std::vector<float> samples;
  for (int s = -32768; s < 32768; s += 7) samples.push_back(static_cast<float>(s) / 32768.0f);
  // The loop yields 9363 samples, an odd count; dropping one leaves 4681 whole stereo frames.
  samples.resize(samples.size() / 2 * 2);
  const std::vector<float> original = samples;
  ramp.apply(samples.data(), static_cast<Frames>(samples.size() / 2));
  EXPECT_EQ(samples, original);
}

// Gain of each frame of a run of full-scale frames, after `before` frames at the old target.
std::vector<float> gains(VolumeRamp& ramp, Frames frames) {
  // With every input at 1.0, each output sample equals the gain applied to it.
  std::vector<float> samples(static_cast<size_t>(2 * frames), 1.0f);
  ramp.apply(samples.data(), frames);
  std::vector<float> left;
  for (Frames i = 0; i < frames; ++i) left.push_back(samples[2 * i]);
  return left;
}

TEST(Volume, AChangeGlidesWithoutAJumpAndArrivesExactly) {
  VolumeRamp ramp(1.0f);
  ramp.setTarget(0.0f);
  // Split into odd blocks: the glide carries on across calls.
  std::vector<float> heard = gains(ramp, 100);
  for (float g : gains(ramp, 77)) heard.push_back(g);
  // Halfway down, back up.
  ramp.setTarget(1.0f);
  for (float g : gains(ramp, 2 * VolumeRamp::kRampFrames)) heard.push_back(g);

  // The small allowance absorbs float rounding in the accumulated steps.
  const float largestStep = 1.0f / VolumeRamp::kRampFrames + 1e-6f;
  float previous = 1.0f;
  for (size_t i = 0; i < heard.size(); ++i) {
    ASSERT_LE(std::fabs(heard[i] - previous), largestStep) << "frame " << i;
    ASSERT_LE(heard[i], 1.0f);
    previous = heard[i];
  }
  EXPECT_EQ(heard.back(), 1.0f);

  ramp.setTarget(0.0f);
  const std::vector<float> down = gains(ramp, VolumeRamp::kRampFrames + 50);
  // The last ramp frame, index kRampFrames - 1, must already be exactly zero, and the 50 after it
  // stay there.
  for (size_t i = VolumeRamp::kRampFrames - 1; i < down.size(); ++i) ASSERT_EQ(down[i], 0.0f) << i;
}

}  // namespace
}  // namespace media

// The take writer driven directly with capture blocks and stamps, as a device would deliver.
#include "media/recorder/take_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace media {
namespace {

using audio::ClockTime;
using audio::Frames;

TEST(TakeWriter, FloatTo16BitRoundsToNearestAndClamps) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{0.0f, 0},
                        {1.0f, 32767},
                        {-1.0f, -32768},
                        {2.0f, 32767},
                        {-3.0f, -32768},
                        {0.5f, 16384},
                        {1.4f / 32768, 1},
                        {1.6f / 32768, 2},
                        {-1.6f / 32768, -2},
                        {2.5f / 32768, 2},
                        {-2.5f / 32768, -2},
                        {32766.5f / 32768, 32766},
                        {std::numeric_limits<float>::infinity(), 32767},
                        {-std::numeric_limits<float>::infinity(), -32768},
                        {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const Case& c : cases) EXPECT_EQ(TakeWriter::toSample(c.in), c.out) << c.in;
}

// The stamps of a stream on the playback clock move once by a few frames (the backend refining
// its estimate of the input latency). The take follows the new stamps, smoothly, and once it
// has caught up places whole frames again: from there on it is the captured signal exactly.
TEST(TakeWriter, FollowsAStampStepAndReturnsToExactPlacement) {
  Take take;
  TakeWriter writer(take);
  constexpr Frames kBlock = 480;
  constexpr Frames kStep = 30;
  constexpr ClockTime kBegin = 10 * kBlock;
  constexpr Frames kStepAt = 10 * audio::kRate;
  const auto signal = [](Frames n) {
    return static_cast<float>(static_cast<int>((n * 7919) % 40001) - 20000) / 32768.0f;
  };
  writer.beginPass(0, kBegin);
  std::vector<float> block(kBlock);
  bool resampled = false;
  for (Frames captured = 0; captured < 40 * audio::kRate; captured += kBlock) {
    for (Frames i = 0; i < kBlock; ++i) block[i] = signal(captured + i);
    const ClockTime stamp = captured + (captured >= kStepAt ? kStep : 0);
    writer.place(block.data(), kBlock, stamp);
    resampled = resampled || writer.resampling();
  }
  EXPECT_TRUE(resampled);
  EXPECT_FALSE(writer.resampling());
  // Before the step: exact, at the old stamps.
  for (Frames p = 0; p < kStepAt - kBegin; ++p) {
    ASSERT_EQ(take.at(p), TakeWriter::toSample(signal(p + kBegin))) << p;
  }
  // Some seconds after it: exact again, at the new stamps.
  for (Frames p = 30 * audio::kRate; p < take.size(); ++p) {
    ASSERT_EQ(take.at(p), TakeWriter::toSample(signal(p + kBegin - kStep))) << p;
  }
}

}  // namespace
}  // namespace media

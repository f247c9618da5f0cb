#include "media/player/decoded_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace media {
namespace {

using audio::Frames;

constexpr Frames kStretch = DecodedAudio::kPeakFrames;

// An accompaniment whose every peak is known: silence but for one loud sample per stretch of
// kPeakFrames, placed where a peak is easiest to lose (a stretch's first or last frame, the
// right channel, the most negative sample), then a partial stretch at the end.
struct Loud {
  Frames frame;
  int channel;
  std::int16_t sample;
};
constexpr Loud kLoud[] = {
    {kStretch - 1, 1, -32768},       // full scale, at the last frame of the first stretch
    {kStretch, 0, 16384},            // half, at the first frame of the second
    {3 * kStretch + 200, 1, -8192},  // a quarter, in the fourth; the third is silent
    {4 * kStretch + 99, 0, 4096},    // an eighth, at the last frame of a partial stretch
};
constexpr Frames kLength = 4 * kStretch + 100;
const std::vector<float> kPeaks = {1.0f, 0.5f, 0.0f, 0.25f, 0.125f};

std::vector<std::int16_t> knownPeaks() {
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(kLength) * 2, 0);
  for (const Loud& loud : kLoud)
    pcm[static_cast<std::size_t>(2 * loud.frame + loud.channel)] = loud.sample;
  return pcm;
}

// One peak a whole stretch as soon as it is decoded, however the decoder's pieces fall across
// stretches, and the partial one at the end once decoding has finished.
TEST(DecodedAudioPeaks, EachIsTheLoudestSampleOfItsStretchOnEitherChannel) {
  const std::vector<std::int16_t> pcm = knownPeaks();
  for (const Frames piece : {Frames{1}, Frames{300}, kStretch, kLength}) {
    SCOPED_TRACE(piece);
    DecodedAudio audio;
    for (Frames at = 0; at < kLength; at += piece) {
      const Frames count = std::min(piece, kLength - at);
      ASSERT_EQ(audio.append(pcm.data() + 2 * at, count), count);
      ASSERT_EQ(audio.peakCount(), static_cast<std::size_t>((at + count) / kStretch));
    }
    audio.finish();
    ASSERT_EQ(audio.peakCount(), kPeaks.size());
    for (std::size_t i = 0; i < kPeaks.size(); ++i) EXPECT_EQ(audio.peak(i), kPeaks[i]) << i;
  }
}

}  // namespace
}  // namespace media

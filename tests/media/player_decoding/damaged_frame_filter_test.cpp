// Which decoded frames come out as silence: bursts their neighbours do not share, and frames that
// failed to decode; every frame keeps its length.
#include "media/player/damaged_frame_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace media {
namespace {

constexpr audio::Frames kFrame = 1254;  // an MP3 frame at 48 kHz
constexpr float kFailed = -1.0f;        // a frame that failed to decode

struct FilterCase {
  const char* name;
  std::vector<float> peaks;  // of each frame in turn, of full scale
  std::string silenced;      // '1' for each frame that comes out as silence
  audio::Frames length;      // frames out
};

TEST(DamagedFrameFilter, SilencesBurstsAndFailedFramesAndKeepsTheTimeLine) {
  const FilterCase cases[] = {
      {"quiet music", {0.2f, 0.25f, 0.2f, 0.22f}, "0000", 4 * kFrame},
      {"a burst in one frame", {0.2f, 0.2f, 1.0f, 0.2f, 0.2f}, "00100", 5 * kFrame},
      {"a burst over two frames", {0.2f, 0.2f, 1.0f, 0.8f, 0.2f, 0.2f}, "001100", 6 * kFrame},
      {"an attack that decays", {0.1f, 1.0f, 0.8f, 0.6f, 0.5f}, "00000", 5 * kFrame},
      {"loud music at the clip level", {0.9f, 1.0f, 1.0f, 0.95f, 1.0f}, "00000", 5 * kFrame},
      {"a burst just below the clip level", {0.2f, 0.2f, 0.95f, 0.2f, 0.2f}, "00000", 5 * kFrame},
      {"a failed frame keeps its place", {0.2f, kFailed, 0.2f, 0.2f}, "0100", 4 * kFrame},
      {"a failed frame at the end is left out", {0.2f, 0.2f, kFailed}, "00", 2 * kFrame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DamagedFrameFilter filter;
    for (const float peak : c.peaks) {
      if (peak == kFailed) {
        filter.pushSilence(kFrame);
        continue;
      }
      // A frame whose loudest sample is its peak, the rest a tenth of it.
      std::vector<std::int16_t> pcm(kFrame * audio::kPlaybackChannels,
                                    static_cast<std::int16_t>(peak * 3276.7f));
      pcm[kFrame] = static_cast<std::int16_t>(peak * 32767.0f);
      filter.push(pcm);
    }
    filter.finish({});
    const std::vector<std::int16_t>& out = filter.ready();
    ASSERT_EQ(static_cast<audio::Frames>(out.size()), c.length * audio::kPlaybackChannels);
    std::string silenced;
    for (audio::Frames frame = 0; frame < c.length; frame += kFrame)
      silenced += out[static_cast<std::size_t>(frame * audio::kPlaybackChannels)] == 0 ? '1' : '0';
    EXPECT_EQ(silenced, c.silenced);
  }
}

}  // namespace
}  // namespace media

// Which decoded frames come out as silence: bursts their neighbours do not share, and frames that
// failed to decode; every frame keeps its length.
#include "media/player/damaged_frame_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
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
      // The loud sample is alone: over as suddenly as it came.
      {"a burst below the clip level", {0.2f, 0.2f, 0.95f, 0.2f, 0.2f}, "00100", 5 * kFrame},
      {"a sound in near silence below the clip level",
       {0.005f, 0.005f, 0.5f, 0.005f},
       "0000",
       4 * kFrame},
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

// `frames` of a tone at `level` of full scale, the same on both channels.
std::vector<std::int16_t> tone(audio::Frames frames, float level) {
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames * audio::kPlaybackChannels));
  for (audio::Frames i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(level * 32767.0f * std::sin(0.0576 * i));
    pcm[static_cast<std::size_t>(2 * i)] = v;
    pcm[static_cast<std::size_t>(2 * i + 1)] = v;
  }
  return pcm;
}

struct ShapeCase {
  const char* name;
  audio::Frames at;      // where the sound over the music starts
  audio::Frames length;  // for how long
  float height;          // its loudest, of full scale, over the music
  double decay;          // time constant of its fall, in frames; 0 for none (it just stops)
  std::string silenced;  // '1' for each frame that comes out as silence
};

// A sound over quiet music (a tone at 0.12, -18 dBFS) in frames of an MP3's length: whether it
// is damage goes by how it ends. Damage is over at once however short or long it is within a
// frame or two; a hit that dies away is music, however quickly it falls.
TEST(DamagedFrameFilter, TellsABurstFromAHitByHowItEnds) {
  constexpr float kMusic = 0.12f;
  const ShapeCase cases[] = {
      {"a 2 ms burst at 0.47", 3 * kFrame + 500, 96, 0.47f, 0.0, "000100000"},
      {"a 6 ms burst at 0.87", 3 * kFrame + 900, 288, 0.87f, 0.0, "000100000"},
      {"a 20 ms burst across two frames", 4 * kFrame - 400, 960, 0.6f, 0.0, "000110000"},
      {"a burst just above twice the music", 3 * kFrame + 300, 240, 0.2f, 0.0, "000100000"},
      {"a burst less than twice as loud stays", 3 * kFrame + 300, 240, 0.1f, 0.0, "000000000"},
      {"a snare-like hit falling over 15 ms", 3 * kFrame + 200, 4 * kFrame, 0.6f, 720.0,
       "000000000"},
      {"a click-like hit falling over 5 ms", 3 * kFrame + 200, 2 * kFrame, 0.6f, 240.0,
       "000000000"},
      {"a loud passage that begins and stays", 3 * kFrame + 200, 5 * kFrame, 0.6f, 0.0,
       "000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const audio::Frames frames = 9 * kFrame;
    std::vector<std::int16_t> pcm = tone(frames, kMusic);
    for (audio::Frames t = 0; t < c.length && c.at + t < frames; ++t) {
      const double envelope = c.decay > 0.0 ? std::exp(-static_cast<double>(t) / c.decay) : 1.0;
      const double over = c.height * envelope * (t % 2 == 0 ? 1.0 : -1.0) * 32767.0;
      for (int channel = 0; channel < audio::kPlaybackChannels; ++channel) {
        auto& sample =
            pcm[static_cast<std::size_t>((c.at + t) * audio::kPlaybackChannels + channel)];
        sample = static_cast<std::int16_t>(std::clamp(over + sample, -32768.0, 32767.0));
      }
    }
    DamagedFrameFilter filter;
    for (audio::Frames from = 0; from < frames; from += kFrame)
      filter.push(
          std::span(pcm).subspan(static_cast<std::size_t>(from * audio::kPlaybackChannels),
                                 static_cast<std::size_t>(kFrame * audio::kPlaybackChannels)));
    filter.finish({});
    const std::vector<std::int16_t>& out = filter.ready();
    ASSERT_EQ(out.size(), pcm.size());
    std::string silenced;
    for (audio::Frames from = 0; from < frames; from += kFrame) {
      const auto begin = static_cast<std::ptrdiff_t>(from * audio::kPlaybackChannels);
      const auto end = begin + kFrame * audio::kPlaybackChannels;
      const bool quiet = std::all_of(out.begin() + begin, out.begin() + end,
                                     [](std::int16_t s) { return s == 0; });
      // A frame is silenced whole or passed on as it was.
      if (!quiet) {
        EXPECT_TRUE(std::equal(out.begin() + begin, out.begin() + end, pcm.begin() + begin));
      }
      silenced += quiet ? '1' : '0';
    }
    EXPECT_EQ(silenced, c.silenced);
  }
}

}  // namespace
}  // namespace media

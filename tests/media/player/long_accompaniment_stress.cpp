// A three-hour accompaniment, longer than anything the player once kept, decodes whole and plays
// to its last frame with every frame in its place: no frame lost or doubled on the way through
// the decoder and the temporary file behind the PCM.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "audio/simulated_device.h"
#include "media/player/media_player.h"
#include "tests/media/player/player_fixture.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wait_until.h"

namespace media {
namespace {

using audio::ClockTime;
using audio::Frames;

constexpr Frames kBlock = 256;
constexpr Frames kDelay = 1000;
// Three hours and a few frames, so the end lies off the millisecond grid.
constexpr Frames kLength = audio::kRate * 60 * 60 * 3 + 17;
// The last seconds carry the signature, which names each frame; the hours before carry a cheap
// ramp, so the file is made in a moment. A frame lost or doubled anywhere shifts the signature.
constexpr Frames kSignedTail = 3 * audio::kRate;

std::int16_t sampleAt(Frames frame, int channel) {
  if (frame >= kLength - kSignedTail) return testing::signature(frame, channel);
  return static_cast<std::int16_t>(frame * 2 + channel);
}

// A second at a time through libsndfile: some 2 GiB, more than a test should hold in memory at
// once as writeWav would.
void writeLongWav(const std::string& file) {
  SF_INFO info{
      .samplerate = audio::kRate, .channels = 2, .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16};
  SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
  ASSERT_NE(out, nullptr) << sf_strerror(nullptr);
  std::vector<std::int16_t> block(2 * audio::kRate);
  for (Frames at = 0; at < kLength;) {
    const Frames n = std::min<Frames>(audio::kRate, kLength - at);
    for (Frames i = 0; i < n; ++i) {
      block[static_cast<std::size_t>(2 * i)] = sampleAt(at + i, 0);
      block[static_cast<std::size_t>(2 * i + 1)] = sampleAt(at + i, 1);
    }
    ASSERT_EQ(sf_writef_short(out, block.data(), n), n) << sf_strerror(out);
    at += n;
  }
  ASSERT_EQ(sf_close(out), 0);
}

TEST(LongAccompaniment, ThreeHoursPlaySampleExactToTheirLastFrame) {
  // Some 2 GiB: on disk, where /tmp may be memory.
  const test_support::TemporaryFolder dir("belmirra-long", "/var/tmp");
  const std::string file = (dir.path() / "三小时.wav").string();
  writeLongWav(file);
  if (::testing::Test::HasFatalFailure()) return;

  audio::SimulatedDevice device({.blockFrames = kBlock, .outputDelay = kDelay});
  MediaPlayer player(device);
  player.settings().setAutoStart(false);
  player.settings().setVolume(100);
  player.setURL(file);
  test_support::waitUntil([&] { return player.audio()->finished(); }, std::chrono::minutes(10),
                          std::chrono::milliseconds(20));
  const DecodedAudio& audio = *player.audio();
  ASSERT_TRUE(audio.finished());
  EXPECT_EQ(audio.error(), "");
  EXPECT_FALSE(audio.truncated());
  ASSERT_EQ(audio.available(), kLength);
  // The peaks cover it all, at one a 10 ms.
  EXPECT_EQ(audio.peakCount(), static_cast<std::size_t>(kLength / DecodedAudio::kPeakFrames + 1));

  // Two seconds before the end, on the grid; the rest is heard frame by frame, then silence.
  const Frames from = kLength - 17 - 2 * audio::kRate;
  player.controls().setCurrentPosition(static_cast<double>(from) / audio::kRate);
  ASSERT_EQ(player.positionFrames(), from);
  device.advance(4 * kBlock);
  const ClockTime playedAt = device.now();
  player.controls().play();
  device.advance(kDelay + 3 * audio::kRate);
  const auto& heard = device.heard();
  for (Frames frame = from; frame < kLength; ++frame) {
    const auto t = static_cast<std::size_t>(playedAt + kDelay + (frame - from));
    ASSERT_EQ(heard[2 * t], testing::heardSignature(frame, 0)) << "frame " << frame;
    ASSERT_EQ(heard[2 * t + 1], testing::heardSignature(frame, 1)) << "frame " << frame;
  }
  const auto end = static_cast<std::size_t>(playedAt + kDelay + (kLength - from));
  for (std::size_t t = end; t < end + audio::kRate; ++t) ASSERT_EQ(heard[2 * t], 0.0f) << t;
  EXPECT_EQ(player.positionFrames(), kLength);
  EXPECT_FALSE(player.playing());
  // Frames read back where the old hour ended and across the whole length stay in place.
  for (const Frames frame :
       {Frames{0}, audio::kRate * 3600 - 1, audio::kRate * 3600, kLength - kSignedTail - 1}) {
    std::int16_t read[2];
    audio.read(frame, 1, read);
    EXPECT_EQ(read[0], sampleAt(frame, 0)) << frame;
    EXPECT_EQ(read[1], sampleAt(frame, 1)) << frame;
  }
}

}  // namespace
}  // namespace media

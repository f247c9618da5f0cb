// A network accompaniment that stalls mid-stream: the player keeps the take's time line through
// the stall, playing silence where the audio has not arrived and, once it arrives, the frame the
// time line has reached. A real decode over loopback HTTP, paced in real time, played on the
// simulated device.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/simulated_device.h"
#include "media/player/media_player.h"
#include "tests/media/player/player_fixture.h"
#include "tests/media/player_decoding/loopback_http_fixture.h"
#include "tests/media/player_decoding/media_fixture.h"
#include "tests/support/temporary_folder.h"

namespace media {
namespace {

using audio::ClockTime;
using audio::Frames;
using std::chrono::milliseconds;

constexpr Frames kSecond = audio::kRate;
constexpr Frames kBlock = 480;  // 10 ms: the clock is paced to real time block by block
constexpr Frames kDelay = 1000;
constexpr Frames kLength = 8 * kSecond;
constexpr Frames kSentFirst = 2 * kSecond;
constexpr milliseconds kStall{4000};
constexpr std::size_t kWavHeaderBytes = 44;
constexpr std::size_t kBytesPerFrame = 4;  // stereo 16-bit
// The time line is run this far: through the stall and well into the audio sent after it.
constexpr Frames kRunFor = 7 * kSecond;

TEST(StalledStream, ThePlayerKeepsTheTimeLineThroughAStallAndPlaysOnFromWhereItHasGot) {
  test_support::TemporaryFolder folder;
  const auto file = folder / "伴奏.wav";
  testing::writeSignatureWav(file, kLength);
  testing::LoopbackHttpServer server;
  server.serve("/a.wav", testing::readFile(file), "audio/wav");
  server.stall(kWavHeaderBytes + kSentFirst * kBytesPerFrame, kStall);

  audio::SimulatedDevice device({.blockFrames = kBlock, .outputDelay = kDelay});
  MediaPlayer player(device);
  player.settings().setAutoStart(false);
  player.settings().setVolume(100);
  player.setURL(server.url("/a.wav"));
  // Start is pressed at once, while the address is still opening.
  const ClockTime startAt = device.now() + kDelay;
  player.controls().play();

  Frames worstPositionError = 0;
  Frames waited = 0;  // while the stall lasts: the opening waits a moment too
  const auto realStart = std::chrono::steady_clock::now();
  while (device.now() - startAt < kRunFor) {
    device.advance(kBlock);
    const auto virtualElapsed =
        std::chrono::microseconds((device.now() - startAt) * 1000000 / audio::kRate);
    std::this_thread::sleep_until(realStart + virtualElapsed);
    const Frames expected = std::max<Frames>(0, device.now() - startAt);
    worstPositionError = std::max(worstPositionError, std::abs(player.positionFrames() - expected));
    if (player.waitingForData() && expected > kSentFirst / 2) waited += kBlock;
  }
  EXPECT_EQ(worstPositionError, 0);
  EXPECT_TRUE(player.playing());
  EXPECT_FALSE(player.waitingForData());
  EXPECT_EQ(player.audio()->error(), "");

  // Every heard frame is silence or the frame the time line is at: alignment error zero.
  const std::vector<float>& heard = device.heard();
  Frames misplaced = 0;
  Frames sound = 0;
  Frames soundBeforeStall = 0;
  Frames soundAfterStall = 0;
  for (ClockTime t = startAt; t < device.now(); ++t) {
    const float left = heard[static_cast<std::size_t>(2 * t)];
    const float right = heard[static_cast<std::size_t>(2 * t + 1)];
    if (left == 0.0f && right == 0.0f) continue;
    const Frames frame = t - startAt;
    ++sound;
    if (left != testing::heardSignature(frame, 0) || right != testing::heardSignature(frame, 1))
      ++misplaced;
    if (frame < kSentFirst) ++soundBeforeStall;
    if (frame > kSentFirst + kSecond) ++soundAfterStall;
  }
  EXPECT_EQ(misplaced, 0);
  // What came before the stall was heard nearly all (the opening takes a moment), and so was
  // what came after it.
  EXPECT_GT(soundBeforeStall, kSentFirst * 3 / 4);
  EXPECT_GT(soundAfterStall, kSecond);
  // The stall was silence, told as waiting for data, from the end of what had been sent (two
  // seconds on the time line) until the rest arrived (four seconds after the start).
  EXPECT_GT(waited, kSecond);
  EXPECT_LT(waited, 3 * kSecond);
  std::printf(
      "stall: heard %lld frames, misplaced %lld, worst position error %lld frames, "
      "waited for data %.3f s\n",
      static_cast<long long>(sound), static_cast<long long>(misplaced),
      static_cast<long long>(worstPositionError), static_cast<double>(waited) / audio::kRate);
}

}  // namespace
}  // namespace media

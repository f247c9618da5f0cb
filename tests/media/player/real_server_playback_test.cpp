// The player on the real sound server (PipeWire or PulseAudio, whichever the device reaches):
// what the null sink's monitor hears after a play from a set position is the accompaniment from
// that frame, at the instant the player's position said.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "audio/sound_server_device.h"
#include "media/player/media_player.h"
#include "tests/media/player/capture_log.h"
#include "tests/media/player/player_fixture.h"

namespace media {
namespace {

using audio::ClockTime;
using audio::Frames;
using namespace std::chrono_literals;

constexpr Frames kLength = 6 * audio::kRate;

TEST(PlayerOnRealServer, HeardFromTheSetPositionWithinAMillisecondOfWhenThePositionSaidSo) {
  audio::SoundServerDevice device("belmirra-player-test");
  // The capture stream is the measuring instrument: it runs throughout, as it does while a take
  // is open, and its clock has locked on by the time the singer plays.
  device.setStreamsWanted(audio::StreamUser::kRecorder, true);
  if (!device.waitUntilRunning(10s)) {
    if (std::getenv("BELMIRRA_REQUIRE_PULSE") != nullptr) FAIL() << device.status();
    GTEST_SKIP() << "no sound server: " << device.status();
  }
  const auto runningSince = std::chrono::steady_clock::now();
  std::printf("backend: %s\n", device.status().c_str());
  test::TempDir dir;
  const std::string file = (dir.path() / "accompaniment.wav").string();
  test::writeSignatureWav(file, kLength, /*mono=*/true);

  test::CaptureLog log(30 * audio::kRate);
  MediaPlayer player(device);
  player.settings().setAutoStart(false);
  player.settings().setVolume(100);
  player.setURL(file);
  const auto giveUp = std::chrono::steady_clock::now() + 20s;
  while (!player.audio()->finished() && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(player.audio()->available(), kLength) << player.audio()->error();
  device.setCaptureListener(&log);
  std::this_thread::sleep_until(runningSince + 2s);

  Frames worst = 0;
  for (const double seconds : {0.5, 2.25, 4.125, 1.0}) {
    SCOPED_TRACE(seconds);
    player.controls().setCurrentPosition(seconds);
    const Frames from = player.positionFrames();
    ASSERT_EQ(from, static_cast<Frames>(seconds * audio::kRate));
    player.controls().play();
    std::this_thread::sleep_for(300ms);
    // The position says when `from` was (or will have been) heard: now minus how far it ran.
    const ClockTime now = device.now();
    const ClockTime predicted = now - (player.positionFrames() - from);
    std::this_thread::sleep_for(100ms);
    player.controls().pause();

    const std::optional<ClockTime> heard = log.find(from, predicted - audio::kRate / 2);
    ASSERT_TRUE(heard.has_value()) << "frame " << from << " was never heard";
    const Frames error = *heard - predicted;
    std::printf("from %.3f s: heard %+lld frames (%+.3f ms) from where the position said\n",
                seconds, static_cast<long long>(error), error * 1000.0 / audio::kRate);
    worst = std::max(worst, std::abs(error));
    EXPECT_LE(std::abs(error), audio::kFramesPerMillisecond);
  }
  device.setCaptureListener(nullptr);
  std::printf("worst error: %lld frames (%.3f ms)\n", static_cast<long long>(worst),
              worst * 1000.0 / audio::kRate);
}

}  // namespace
}  // namespace media

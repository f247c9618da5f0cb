// The player on the real sound server (PipeWire or PulseAudio, whichever the device reaches):
// what the null sink's monitor hears after a play from a set position is the accompaniment from
// that frame, at the instant the player's position said, whether the streams were already
// running or the play itself had them opened; with the take mixed in when the face's own play
// button started it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "audio/sound_server_device.h"
#include "media/player/media_player.h"
#include "tests/media/player/capture_log.h"
#include "tests/media/player/fake_take_view.h"
#include "tests/media/player/player_fixture.h"
#include "tests/support/real_server.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wait_until.h"

namespace media {
namespace {

using audio::ClockTime;
using audio::Frames;
using namespace std::chrono_literals;

constexpr Frames kLength = 6 * audio::kRate;

class PlayerOnRealServer : public ::testing::Test {
 protected:
  // Reaches the server once (the recorder's want stands in for a take), so a test without one
  // skips; leaves the streams wanted or not as `keepRunning` says.
  void open(bool keepRunning) {
    device_.setStreamsWanted(audio::StreamUser::kRecorder, true);
    RUNNING_SERVER_OR_RETURN(device_);
    // A server whose timing the device cannot trust (PipeWire through its PulseAudio layer) is
    // measured all the same, but held to its word only in that the singer is told.
    assured_ = device_.notice() != audio::DeviceNotice::kAlignmentUnsure;
    std::printf("backend: %s%s\n", device_.status().c_str(),
                assured_ ? "" : " (alignment not assured; the singer is told)");
    device_.setStreamsWanted(audio::StreamUser::kRecorder, keepRunning);

    const std::string file = (dir_.path() / "accompaniment.wav").string();
    testing::writeSignatureWav(file, kLength, /*mono=*/true);
    player_ = std::make_unique<MediaPlayer>(device_);
    player_->settings().setAutoStart(false);
    player_->settings().setVolume(100);
    player_->setURL(file);
    test_support::waitUntil([&] { return player_->audio()->finished(); }, 20s);
    ASSERT_EQ(player_->audio()->available(), kLength) << player_->audio()->error();
    device_.setCaptureListener(&log_);
  }
  ~PlayerOnRealServer() override {
    player_.reset();
    device_.setCaptureListener(nullptr);
  }

  // Plays from `seconds` for a while and pauses; returns how far from where the position said
  // the frame played from was heard, in frames.
  void playAndMeasure(double seconds) {
    SCOPED_TRACE(seconds);
    player_->controls().setCurrentPosition(seconds);
    const Frames from = player_->positionFrames();
    ASSERT_EQ(from, static_cast<Frames>(seconds * audio::kRate));
    const auto playedAt = std::chrono::steady_clock::now();
    player_->controls().play();
    // The streams may take a while to come if the play opened them; the clock waits for them.
    ASSERT_TRUE(device_.waitUntilRunning(10s)) << device_.status();
    const auto opening = std::chrono::steady_clock::now() - playedAt;
    std::this_thread::sleep_for(300ms);
    // The position says when `from` was (or will have been) heard: now minus how far it ran.
    const ClockTime now = device_.now();
    const ClockTime predicted = now - (player_->positionFrames() - from);
    std::this_thread::sleep_for(100ms);
    player_->controls().pause();

    Frames lostAtStart = 0;
    const std::optional<ClockTime> heard = firstHeard(
        [](Frames frame) { return testing::heardSignature(frame, 0); }, from, predicted,
        lostAtStart);
    if (!heard && !assured_) {
      std::printf("from %.3f s: not heard on this server, which the singer is told about\n",
                  seconds);
      return;
    }
    ASSERT_TRUE(heard.has_value()) << "frame " << from << " was never heard, nor the "
                                   << kMostLostAtStart << " after it";
    const Frames error = *heard - predicted;
    std::printf(
        "from %.3f s: heard %+lld frames (%+.3f ms) from where the position said%s; the streams "
        "ran %lld ms after the play\n",
        seconds, static_cast<long long>(error), error * 1000.0 / audio::kRate,
        lostAtStart > 0 ? (" (its first " + std::to_string(lostAtStart) + " frames lost)").c_str()
                        : "",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(opening).count()));
    worst_ = std::max(worst_, std::abs(error));
    if (assured_) {
      EXPECT_LE(std::abs(error), audio::kFramesPerMillisecond);
    }
  }
  static constexpr Frames kMostLostAtStart = 2 * 2048;
  // Where the run from `from` that the position said would be heard at `predicted` was heard,
  // with `heard(frame)` what channel 0 carries for a frame. A busy machine may make the block
  // that starts the run miss the graph's deadline, and a block that misses it is lost rather
  // than heard late: that loses the run's first frames, never moves the rest. So the first frame
  // heard within two of the longest periods stands for the run, its time taken back to `from`;
  // `lostAtStart` says how many frames before it were not heard.
  template <typename Signal>
  std::optional<ClockTime> firstHeard(const Signal& heard, Frames from, ClockTime predicted,
                                      Frames& lostAtStart) const {
    for (lostAtStart = 0; lostAtStart <= kMostLostAtStart;
         lostAtStart += audio::kFramesPerMillisecond) {
      const std::optional<ClockTime> at =
          log_.findHeard(heard, from + lostAtStart, predicted - audio::kRate / 2);
      if (at) return *at - lostAtStart;
    }
    return std::nullopt;
  }
  void printWorst() const {
    std::printf("worst error: %lld frames (%.3f ms)\n", static_cast<long long>(worst_),
                worst_ * 1000.0 / audio::kRate);
  }

  audio::SoundServerDevice device_{"belmirra-player-test"};
  test_support::TemporaryFolder dir_;
  testing::CaptureLog log_{60 * audio::kRate};
  std::unique_ptr<MediaPlayer> player_;
  bool assured_ = true;
  Frames worst_ = 0;
};

TEST_F(PlayerOnRealServer, HeardFromTheSetPositionWithinAMillisecondOfWhenThePositionSaidSo) {
  open(/*keepRunning=*/true);
  if (HasFatalFailure() || IsSkipped()) return;
  // In the program the streams have long been running when a take is open; the capture clock,
  // the measuring instrument here, has locked on by then.
  std::this_thread::sleep_for(2s);
  for (const double seconds : {0.5, 2.25, 4.125, 1.0}) {
    playAndMeasure(seconds);
    if (HasFatalFailure()) return;
  }
  printWorst();
}

// Nothing runs until the play: the clock stands still while the device reaches the server, so
// the first frame is still heard at the instant the position said.
TEST_F(PlayerOnRealServer, APlayThatOpensTheStreamsIsHeardWhenThePositionSaid) {
  open(/*keepRunning=*/false);
  if (HasFatalFailure() || IsSkipped()) return;
  for (const double seconds : {0.5, 2.25}) {
    test_support::waitUntil([&] { return !device_.running(); },
                            audio::SoundServerDevice::kLinger + 2s, 10ms);
    ASSERT_FALSE(device_.running()) << "the streams kept running with nobody wanting them";
    playAndMeasure(seconds);
    if (HasFatalFailure()) return;
  }
  printWorst();
}

// The face's own play button during a retake: what the monitor hears is the accompaniment with
// the take mixed in, frame x with frame x, at the instant the position said; without the take
// the accompaniment alone is not heard there.
TEST_F(PlayerOnRealServer, TheFacesOwnPlayIsHeardWithTheTakeMixedInAlignedToTheFrame) {
  open(/*keepRunning=*/true);
  if (HasFatalFailure() || IsSkipped()) return;
  std::this_thread::sleep_for(2s);
  // A take at half the accompaniment's level, inverted: the sum is half of it, never clipped.
  testing::FakeTakeView take;
  take.open = true;
  for (Frames f = 0; f < kLength; ++f)
    take.samples.push_back(static_cast<std::int16_t>(-testing::signature(f, 0) / 2));
  player_->setTakeView(&take);
  const auto mixed = [&](Frames frame) {
    return (static_cast<float>(testing::signature(frame, 0)) +
            static_cast<float>(take.samples[static_cast<std::size_t>(frame)])) /
           32768.0f;
  };
  for (const double seconds : {1.0, 3.5}) {
    SCOPED_TRACE(seconds);
    player_->controls().setCurrentPosition(seconds);
    const Frames from = player_->positionFrames();
    player_->playFromFace(/*withVoice=*/true);
    ASSERT_TRUE(player_->voiceMixed());
    std::this_thread::sleep_for(300ms);
    const ClockTime predicted = device_.now() - (player_->positionFrames() - from);
    std::this_thread::sleep_for(100ms);
    player_->controls().pause();
    Frames lostAtStart = 0;
    const std::optional<ClockTime> heard = firstHeard(mixed, from, predicted, lostAtStart);
    EXPECT_FALSE(log_.find(from, predicted - audio::kRate / 2).has_value())
        << "the accompaniment was heard alone";
    if (!heard && !assured_) continue;
    ASSERT_TRUE(heard.has_value()) << "the mix from frame " << from << " was never heard, nor the "
                                   << kMostLostAtStart << " after it";
    const Frames error = *heard - predicted;
    std::printf(
        "listening back from %.3f s: heard %+lld frames from where the position said%s\n",
        seconds, static_cast<long long>(error),
        lostAtStart > 0 ? (" (its first " + std::to_string(lostAtStart) + " frames lost)").c_str()
                        : "");
    if (assured_) {
      EXPECT_LE(std::abs(error), audio::kFramesPerMillisecond);
    }
  }
  player_->setTakeView(nullptr);
}

}  // namespace
}  // namespace media

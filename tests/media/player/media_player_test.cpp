#include "media/player/media_player.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/simulated_device.h"
#include "media/recorder_position.h"
#include "tests/media/player/gated_device.h"
#include "tests/media/player/player_fixture.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wait_until.h"

namespace media {
namespace {

using audio::ClockTime;
using audio::Frames;
using testing::heardSignature;

constexpr Frames kBlock = 256;
constexpr Frames kDelay = 1000;         // not a whole number of milliseconds, on purpose
constexpr Frames kLength = 96000 + 17;  // two seconds and a bit: the end is off the grid

// What a loaded machine may need, in real time, to decode the few seconds decoded here.
constexpr std::chrono::seconds kDecodeLimit{20};

// Waits until the decoder thread has finished the accompaniment.
bool waitUntilDecoded(const MediaPlayer& player) {
  return player.audio() != nullptr &&
         test_support::waitUntil([&] { return player.audio()->finished(); }, kDecodeLimit);
}

// A player on a simulated device, set up as the window sets it up: no automatic start, volume
// 100, with a two-second accompaniment of recognisable frames on disk.
class MediaPlayerTest : public ::testing::Test {
 protected:
  MediaPlayerTest() : device_({.blockFrames = kBlock, .outputDelay = kDelay}), player_(device_) {
    file_ = (dir_.path() / "伴奏.wav").string();
    testing::writeSignatureWav(file_, kLength);
    player_.settings().setAutoStart(false);
    player_.settings().setVolume(100);
    device_.advance(4 * kBlock);
  }

  void load() {
    player_.setURL(file_);
    ASSERT_TRUE(waitUntilDecoded(player_));
    ASSERT_EQ(player_.audio()->available(), kLength) << player_.audio()->error();
  }

  Frames position() const { return player_.positionFrames(); }
  float heardLeft(ClockTime t) const { return device_.heard()[static_cast<size_t>(2 * t)]; }
  float heardRight(ClockTime t) const { return device_.heard()[static_cast<size_t>(2 * t + 1)]; }

  void expectHeardRun(ClockTime from, ClockTime to, Frames first, float gain = 1.0f) const {
    for (ClockTime t = from; t < to; ++t) {
      const Frames frame = first + (t - from);
      ASSERT_EQ(heardLeft(t), heardSignature(frame, 0) * gain) << "at " << t << ", frame " << frame;
      ASSERT_EQ(heardRight(t), heardSignature(frame, 1) * gain)
          << "at " << t << ", frame " << frame;
    }
  }
  void expectSilence(ClockTime from, ClockTime to) const {
    for (ClockTime t = from; t < to; ++t) {
      ASSERT_EQ(heardLeft(t), 0.0f) << "at " << t;
      ASSERT_EQ(heardRight(t), 0.0f) << "at " << t;
    }
  }

  test_support::TemporaryFolder dir_;
  std::string file_;
  audio::SimulatedDevice device_;
  MediaPlayer player_;
};

enum class State { NothingLoaded, Stopped, AtSetPosition, Playing, Paused, Ended };
enum class Action { Play, Pause, Stop, SetOneSecond, SetOffGrid, SetBeyondEnd };
enum class Then {
  Rests,      // halted on `frame`
  Runs,       // frame `frame` is heard outputDelay after the action, the rest follow
  Continues,  // plays on undisturbed
};

struct TransportCase {
  State state;
  Action action;
  Then then;
  Frames frame = 0;
};

void PrintTo(const TransportCase& c, std::ostream* out) {
  *out << "state " << static_cast<int>(c.state) << ", action " << static_cast<int>(c.action)
       << ", then " << static_cast<int>(c.then) << " at frame " << c.frame;
}

// Playing: started from 0 and 6400 frames later 5400 are heard; a pause there rests on 112.5
// milliseconds, rounded to the even 112. Off the grid: 12.5 ms, rounded to 12.
constexpr Frames kPlayingAt = 6400 - kDelay;
constexpr Frames kPausedAt = 112 * 48;

const TransportCase kTransportCases[] = {
    {State::NothingLoaded, Action::Play, Then::Rests, 0},
    {State::NothingLoaded, Action::Pause, Then::Rests, 0},
    {State::NothingLoaded, Action::Stop, Then::Rests, 0},
    {State::NothingLoaded, Action::SetOneSecond, Then::Rests, 0},
    {State::Stopped, Action::Play, Then::Runs, 0},
    {State::Stopped, Action::Pause, Then::Rests, 0},
    {State::Stopped, Action::Stop, Then::Rests, 0},
    {State::Stopped, Action::SetOneSecond, Then::Rests, 48000},
    {State::Stopped, Action::SetOffGrid, Then::Rests, 12 * 48},
    {State::Stopped, Action::SetBeyondEnd, Then::Rests, kLength},
    {State::AtSetPosition, Action::Play, Then::Runs, 24000},
    {State::AtSetPosition, Action::Pause, Then::Rests, 24000},
    {State::AtSetPosition, Action::Stop, Then::Rests, 0},
    {State::AtSetPosition, Action::SetOneSecond, Then::Rests, 48000},
    {State::Playing, Action::Play, Then::Continues},
    {State::Playing, Action::Pause, Then::Rests, kPausedAt},
    {State::Playing, Action::Stop, Then::Rests, 0},
    {State::Playing, Action::SetOneSecond, Then::Runs, 48000},
    {State::Playing, Action::SetOffGrid, Then::Runs, 12 * 48},
    {State::Playing, Action::SetBeyondEnd, Then::Rests, kLength},
    {State::Paused, Action::Play, Then::Runs, kPausedAt},
    {State::Paused, Action::Pause, Then::Rests, kPausedAt},
    {State::Paused, Action::Stop, Then::Rests, 0},
    {State::Paused, Action::SetOneSecond, Then::Rests, 48000},
    {State::Ended, Action::Play, Then::Rests, kLength},
    {State::Ended, Action::Pause, Then::Rests, kLength},
    {State::Ended, Action::Stop, Then::Rests, 0},
    {State::Ended, Action::SetOneSecond, Then::Rests, 48000},
};

class TransportTable : public MediaPlayerTest, public ::testing::WithParamInterface<TransportCase> {
 protected:
  void enter(State state) {
    if (state == State::NothingLoaded) return;
    load();
    PlayerControls& controls = player_.controls();
    switch (state) {
      case State::AtSetPosition:
        controls.setCurrentPosition(0.5);
        break;
      case State::Playing:
      case State::Paused:
        controls.play();
        device_.advance(6400);
        ASSERT_EQ(position(), kPlayingAt);
        if (state == State::Paused) controls.pause();
        break;
      case State::Ended:
        controls.setCurrentPosition(1.99);
        controls.play();
        device_.advance(4000);
        ASSERT_EQ(position(), kLength);
        break;
      default:
        break;
    }
  }
  void act(Action action) {
    PlayerControls& controls = player_.controls();
    switch (action) {
      case Action::Play:
        return controls.play();
      case Action::Pause:
        return controls.pause();
      case Action::Stop:
        return controls.stop();
      case Action::SetOneSecond:
        return controls.setCurrentPosition(1.0);
      case Action::SetOffGrid:
        return controls.setCurrentPosition(0.0125);
      case Action::SetBeyondEnd:
        return controls.setCurrentPosition(5.0);
    }
  }
};

TEST_P(TransportTable, PositionAndWhatIsHeardFollowTheModel) {
  const TransportCase c = GetParam();
  enter(c.state);
  const Frames before = position();
  const ClockTime actedAt = device_.now();
  act(c.action);

  const Frames expectedNow = c.then == Then::Continues ? before : c.frame;
  EXPECT_EQ(position(), expectedNow);
  // Read while playing, too, the position is the one a pause would leave: on the grid.
  const Frames expectedRead = c.then == Then::Continues ? kPausedAt : expectedNow;
  EXPECT_EQ(player_.controls().currentPosition(), static_cast<double>(expectedRead) / 48000.0);
  EXPECT_EQ(player_.playing(), c.then != Then::Rests);
  if (c.then != Then::Continues && c.frame != kLength) {
    // On the millisecond grid: the window's conversion to a start point is exact.
    EXPECT_EQ(toRecorderPosition(player_.controls().currentPosition()) * Frames{48}, c.frame);
  }

  constexpr Frames kLater = 20 * kBlock;
  device_.advance(kLater);
  switch (c.then) {
    case Then::Rests:
      EXPECT_EQ(position(), c.frame);
      expectSilence(actedAt, device_.now() + kDelay);
      break;
    case Then::Runs:
      EXPECT_EQ(position(), c.frame + kLater - kDelay);
      expectSilence(actedAt, actedAt + kDelay);
      expectHeardRun(actedAt + kDelay, device_.now(), c.frame);
      break;
    case Then::Continues:
      EXPECT_EQ(position(), before + kLater);
      expectHeardRun(actedAt, device_.now(), before);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryState, TransportTable, ::testing::ValuesIn(kTransportCases));

// Left between whole milliseconds, a run is heard on up to the one it rests on, never cut short
// of it: the run that follows from that resting place then skips no frame.
TEST_F(MediaPlayerTest, PauseStopAndSeekPlayOnToTheWholeMillisecondAhead) {
  // 26 blocks after the play, frame 5656 (117.83 ms) is heard: the run ends on 118 ms.
  constexpr Frames kHeard = 26 * kBlock - kDelay;
  constexpr Frames kPlaysOn = 118 * 48 - kHeard;
  const struct {
    const char* name;
    std::function<void(PlayerControls&)> act;
    Frames restsOn;
    bool seeks;
  } cases[] = {
      {"pause", [](PlayerControls& c) { c.pause(); }, 118 * 48, false},
      {"stop", [](PlayerControls& c) { c.stop(); }, 0, false},
      {"seek", [](PlayerControls& c) { c.setCurrentPosition(1.0); }, 48000, true},
  };
  load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    player_.controls().setCurrentPosition(0.0);
    player_.controls().play();
    device_.advance(26 * kBlock);
    ASSERT_EQ(position(), kHeard);
    const ClockTime actedAt = device_.now();
    c.act(player_.controls());
    EXPECT_EQ(position(), c.restsOn);
    device_.advance(20 * kBlock);
    expectHeardRun(actedAt, actedAt + kPlaysOn, kHeard);
    expectSilence(actedAt + kPlaysOn, actedAt + kDelay);
    if (c.seeks) expectHeardRun(actedAt + kDelay, device_.now(), 48000);
    player_.controls().stop();
    device_.advance(20 * kBlock);
  }
}

TEST_F(MediaPlayerTest, StartsWithAutomaticStartOnVolumeFiftyAndNothingLoaded) {
  audio::SimulatedDevice device;
  MediaPlayer fresh(device);
  EXPECT_TRUE(fresh.settings().autoStart());
  EXPECT_EQ(fresh.settings().volume(), 50);
  EXPECT_FALSE(fresh.enabled());
  EXPECT_EQ(fresh.URL(), "");
  EXPECT_EQ(fresh.controls().currentPosition(), 0.0);
}

// With automatic start the player starts by itself as soon as frames exist, however the
// decoder thread and the audio clock interleave: silence, then frame 0, 1, 2, ... never garbage.
TEST_F(MediaPlayerTest, AutomaticStartPlaysFromTheFirstFrameAsSoonAsItIsDecoded) {
  player_.settings().setAutoStart(true);
  const ClockTime loadedAt = device_.now();
  player_.setURL(file_);
  EXPECT_TRUE(player_.playing());
  EXPECT_EQ(position(), 0);
  // The clock runs on while the decoder opens and decodes the file, in real time beside it.
  test_support::waitUntil(
      [&] {
        device_.advance(kBlock);
        return position() >= 20 * kBlock;
      },
      kDecodeLimit);
  ClockTime firstSound = loadedAt;
  while (firstSound < device_.now() && heardLeft(firstSound) == 0.0f) ++firstSound;
  ASSERT_LT(firstSound, device_.now());
  EXPECT_GE(firstSound, loadedAt + kDelay);
  expectHeardRun(firstSound, device_.now(), 0);
  EXPECT_EQ(position(), device_.now() - firstSound);
}

// Play while an automatic start still waits for its first frames: from then on the player keeps
// time, as a take started with it would.
TEST_F(MediaPlayerTest, PlayDuringAnAutomaticStartThatWaitsKeepsTime) {
  testing::PipeFeeder pipe(dir_.path() / "流.wav", file_);  // nothing fed yet: the opening waits
  player_.settings().setAutoStart(true);
  player_.setURL((dir_.path() / "流.wav").string());
  device_.advance(10 * kBlock);
  EXPECT_EQ(position(), 0);
  const ClockTime startAt = device_.now() + kDelay;
  player_.controls().play();
  device_.advance(20 * kBlock);
  EXPECT_EQ(position(), device_.now() - startAt);
  EXPECT_TRUE(player_.waitingForData());
  pipe.feed();
  pipe.close();
}

TEST_F(MediaPlayerTest, WithoutAutomaticStartANewAddressWaitsStoppedAtTheBeginning) {
  load();
  EXPECT_FALSE(player_.playing());
  device_.advance(10 * kBlock);
  EXPECT_EQ(position(), 0);
  expectSilence(0, device_.now() + kDelay);
}

TEST_F(MediaPlayerTest, ANewAddressWhilePlayingStopsAtTheBeginningAndEmptyUnloads) {
  load();
  player_.controls().play();
  device_.advance(20 * kBlock);
  ASSERT_GT(position(), 0);

  const ClockTime changedAt = device_.now();
  load();  // the same file again, freshly decoded
  EXPECT_EQ(position(), 0);
  EXPECT_FALSE(player_.playing());
  device_.advance(10 * kBlock);
  expectSilence(changedAt, device_.now() + kDelay);

  player_.setURL("");
  EXPECT_EQ(player_.URL(), "");
  EXPECT_EQ(player_.audio(), nullptr);
  player_.controls().setCurrentPosition(1.0);
  player_.controls().play();
  EXPECT_EQ(position(), 0);
  EXPECT_FALSE(player_.playing());
}

// While decoding goes on, a position past the decoded frames is kept; playing from it keeps
// time in silence, and once the frames exist the one the time line has reached is heard.
TEST_F(MediaPlayerTest, APositionPastWhatIsDecodedSoFarIsKeptAndPlayedOnTime) {
  // Longer than FFmpeg reads ahead to learn a stream (five seconds), so some of it is decoded
  // before the rest arrives.
  constexpr Frames kStreamLength = 12 * 48000 + 5;
  constexpr Frames kFed = 8 * 48000;
  constexpr Frames kAt = 10 * 48000 + 480;
  const auto source = dir_.path() / "long.wav";
  testing::writeSignatureWav(source, kStreamLength);
  testing::PipeFeeder pipe(dir_.path() / "流.wav", source);
  pipe.feed(44 + kFed * 4);
  player_.setURL((dir_.path() / "流.wav").string());
  test_support::waitUntil([&] { return player_.audio()->available() >= kFed / 2; }, kDecodeLimit);
  ASSERT_GE(player_.audio()->available(), kFed / 2);
  ASSERT_LE(player_.audio()->available(), kFed);
  ASSERT_FALSE(player_.audio()->finished());

  player_.controls().setCurrentPosition(20.0);  // past even the final length: not known yet
  EXPECT_EQ(position(), 20 * 48000);
  player_.controls().setCurrentPosition(10.01);
  EXPECT_EQ(position(), kAt);
  const ClockTime startAt = device_.now() + kDelay;
  player_.controls().play();
  device_.advance(20 * kBlock);
  EXPECT_EQ(position(), kAt + device_.now() - startAt);
  EXPECT_TRUE(player_.playing());
  EXPECT_TRUE(player_.waitingForData());
  expectSilence(0, device_.now() + kDelay);

  pipe.feed();
  pipe.close();
  ASSERT_TRUE(waitUntilDecoded(player_));
  ASSERT_EQ(player_.audio()->available(), kStreamLength);
  const ClockTime decodedAt = device_.now();
  device_.advance(20 * kBlock);
  EXPECT_FALSE(player_.waitingForData());
  expectSilence(0, decodedAt + kDelay);
  expectHeardRun(decodedAt + kDelay, device_.now() + kDelay, kAt + decodedAt + kDelay - startAt);
  EXPECT_EQ(position(), kAt + device_.now() - startAt);

  // Now that the length is known, a position past it comes to rest at the end.
  player_.controls().setCurrentPosition(20.0);
  EXPECT_EQ(position(), kStreamLength);
  EXPECT_FALSE(player_.playing());
}

// A handler reads the position while playing and then pauses at the same instant (the window
// holds the clock for a turn of its event loop): the two agree, to the bit, wherever between two
// grid points the clock stopped, and both lie on the grid, so the point reached passes a re-sing
// there and converts exactly to a start point.
TEST_F(MediaPlayerTest, ThePositionReadWhilePlayingIsTheOneAPauseLeaves) {
  // One frame a block: the clock stops wherever the case says.
  audio::SimulatedDevice device({.blockFrames = 1, .outputDelay = kDelay});
  MediaPlayer player(device);
  player.settings().setAutoStart(false);
  player.setURL(file_);
  ASSERT_TRUE(waitUntilDecoded(player));
  const struct {
    const char* name;
    Frames heard;  // frames after the start
    Frames rests;  // where a pause rests
  } cases[] = {{"on a grid point", 480, 480},         {"just past one", 481, 480},
               {"below half way", 503, 480},          {"half way to an odd one", 504, 480},
               {"half way to an even one", 552, 576}, {"past half way", 505, 528},
               {"just before one", 527, 528}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    player.controls().setCurrentPosition(0.0);
    player.controls().play();
    device.advance(kDelay + c.heard);
    ASSERT_EQ(player.positionFrames(), c.heard);
    const double read = player.controls().currentPosition();
    player.controls().pause();
    EXPECT_EQ(player.controls().currentPosition(), read);
    EXPECT_EQ(player.positionFrames(), c.rests);
    EXPECT_EQ(toRecorderPosition(read) * Frames{48}, c.rests);
  }
}

TEST_F(MediaPlayerTest, AnAddressThatCannotBeOpenedLeavesThePlayerSilentAndWorking) {
  const std::string missing = (dir_.path() / "没有这个文件.mp3").string();
  player_.setURL(missing);
  EXPECT_EQ(player_.URL(), missing);
  ASSERT_TRUE(waitUntilDecoded(player_));
  EXPECT_FALSE(player_.audio()->error().empty());
  player_.controls().play();
  device_.advance(10 * kBlock);
  EXPECT_EQ(position(), 0);
  EXPECT_FALSE(player_.playing());
  expectSilence(0, device_.now() + kDelay);
}

TEST_F(MediaPlayerTest, VolumeScalesExactlyOnItsCurve) {
  const struct {
    int volume;
    float gain;
  } cases[] = {{100, 1.0f}, {50, 0.125f}, {0, 0.0f}};
  load();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    player_.controls().stop();
    device_.advance(4 * kBlock);
    // Set just before playing from silence: the first frame heard is already at that volume.
    player_.settings().setVolume(c.volume);
    const ClockTime startAt = device_.now() + kDelay;
    player_.controls().play();
    device_.advance(10 * kBlock);
    expectHeardRun(startAt, device_.now(), 0, c.gain);
  }
}

TEST_F(MediaPlayerTest, AVolumeChangeWhilePlayingGlidesWithoutAJump) {
  load();
  player_.controls().play();
  device_.advance(10 * kBlock);
  const ClockTime changedAt = device_.now();
  player_.settings().setVolume(0);
  device_.advance(10 * kBlock);

  // The gain each heard frame got, from the frame it is.
  const ClockTime startAt = 4 * kBlock + kDelay;
  float previous = 1.0f;
  for (ClockTime t = changedAt; t < device_.now(); ++t) {
    const float gain = heardLeft(t) / heardSignature(t - startAt, 0);
    ASSERT_LE(std::fabs(gain - previous), 1.0f / VolumeRamp::kRampFrames + 1e-4f) << t;
    previous = gain;
  }
  EXPECT_EQ(previous, 0.0f);
}

// The player on a device whose streams run only while wanted, as the program's device does.
class PlayerStreamsTest : public ::testing::Test {
 public:  // the steps of a table below drive it
  PlayerStreamsTest() : player_(std::make_unique<MediaPlayer>(device_)) {
    file_ = (dir_.path() / "伴奏.wav").string();
    testing::writeSignatureWav(file_, kLength);
    player_->settings().setAutoStart(false);
    player_->settings().setVolume(100);
  }

  void load() {
    player_->setURL(file_);
    ASSERT_TRUE(waitUntilDecoded(*player_));
  }
  float heardLeft(ClockTime t) const {
    return device_.simulated().heard()[static_cast<size_t>(2 * t)];
  }

  test_support::TemporaryFolder dir_;
  std::string file_;
  testing::GatedDevice device_{{.blockFrames = kBlock, .outputDelay = kDelay}};
  std::unique_ptr<MediaPlayer> player_;
};

TEST_F(PlayerStreamsTest, WantsTheStreamsFromEachStartUntilItHalts) {
  const struct {
    const char* step;
    std::function<void(PlayerStreamsTest&)> act;
    bool wanted;
  } steps[] = {
      {"load", [](auto& t) { t.load(); }, false},
      {"play", [](auto& t) { t.player_->controls().play(); }, true},
      {"set a position while playing",
       [](auto& t) { t.player_->controls().setCurrentPosition(1.0); }, true},
      {"pause", [](auto& t) { t.player_->controls().pause(); }, false},
      {"set a position while paused",
       [](auto& t) { t.player_->controls().setCurrentPosition(0.5); }, false},
      {"play again", [](auto& t) { t.player_->controls().play(); }, true},
      {"stop", [](auto& t) { t.player_->controls().stop(); }, false},
      {"play, then load again",
       [](auto& t) {
         t.player_->controls().play();
         t.load();
       },
       false},
      {"load with automatic start",
       [](auto& t) {
         t.player_->settings().setAutoStart(true);
         t.load();
       },
       true},
      {"unload", [](auto& t) { t.player_->setURL(""); }, false},
      {"play with nothing loaded", [](auto& t) { t.player_->controls().play(); }, false},
      {"load with automatic start, then destroy the player",
       [](auto& t) {
         t.load();
         t.player_.reset();
       },
       false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    s.act(*this);
    EXPECT_EQ(device_.playerWants(), s.wanted);
    device_.run(4 * kBlock);
  }
}

// Until the streams run, the clock stands still; a play given then is heard from its frame at
// the instant the play promised, however long the streams took to come.
TEST_F(PlayerStreamsTest, APlayBeforeTheStreamsRunIsHeardFromItsFrameAtThePromisedInstant) {
  load();
  player_->controls().setCurrentPosition(0.5);
  for (const char* round : {"from a set position", "resuming after a pause"}) {
    SCOPED_TRACE(round);
    const Frames from = player_->positionFrames();
    ASSERT_FALSE(device_.run(10 * kBlock));  // nobody wants the streams: time stands still
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const ClockTime playedAt = device_.now();
    ASSERT_EQ(player_->positionFrames(), from);
    player_->controls().play();
    ASSERT_TRUE(device_.run(10 * kBlock));
    for (ClockTime t = playedAt; t < playedAt + kDelay; ++t) ASSERT_EQ(heardLeft(t), 0.0f) << t;
    for (ClockTime t = playedAt + kDelay; t < device_.now(); ++t) {
      ASSERT_EQ(heardLeft(t), heardSignature(from + t - playedAt - kDelay, 0)) << t;
    }
    player_->controls().pause();
  }
}

}  // namespace
}  // namespace media

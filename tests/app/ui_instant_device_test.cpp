#include "app/ui_instant_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/simulated_device.h"

namespace {

using audio::CaptureListener;
using audio::ClockTime;
using audio::Device;
using audio::DeviceNotice;
using audio::Frames;
using audio::PlaybackRenderer;
using audio::SimulatedDevice;
using audio::StreamUser;

// A clock that moves on by a frame at every reading, as a real one does between two calls, and
// that remembers what it was asked for.
class TickingDevice final : public Device {
 public:
  void setRenderer(PlaybackRenderer*) override {}
  void setCaptureListener(CaptureListener*) override {}
  ClockTime now() const noexcept override { return ++ticks_; }
  Frames outputDelay() const noexcept override { return delay; }
  void discardQueuedPlayback() override { ++discards; }
  void setStreamsWanted(StreamUser user, bool wanted) override {
    (user == StreamUser::kPlayer ? playerWants : recorderWants) = wanted;
  }
  DeviceNotice notice() const noexcept override { return shownNotice; }

  int discards = 0;
  Frames delay = 100;
  bool playerWants = false;
  bool recorderWants = false;
  DeviceNotice shownNotice = DeviceNotice::kNone;

 private:
  mutable ClockTime ticks_ = 0;
};

TEST(UiInstantDevice, TheUiThreadSeesOneInstantUntilItsLoopTurns) {
  TickingDevice clock;
  UiInstantDevice device(clock);
  const ClockTime first = device.now();
  EXPECT_EQ(device.now(), first);
  EXPECT_EQ(device.now(), first);

  device.releaseInstant();
  const ClockTime second = device.now();
  EXPECT_GT(second, first);
  EXPECT_EQ(device.now(), second);
  EXPECT_EQ(device.outputDelay(), 100);
}

// A handler slowed down by a busy machine is still handled at one instant: no stretch of time
// ends the hold, only the loop's turn does.
TEST(UiInstantDevice, ALongTurnStillReadsOneInstantWhileOtherThreadsSeeTimePass) {
  TickingDevice clock;
  UiInstantDevice device(clock);
  const ClockTime held = device.now();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(device.now(), held);

  ClockTime a = 0, b = 0;
  std::thread audioThread([&] {
    a = device.now();
    b = device.now();
  });
  audioThread.join();
  EXPECT_NE(a, b);
  EXPECT_NE(a, held);
  EXPECT_EQ(device.now(), held);
}

// A session that starts while a handler runs turns the delay from 0 (nothing running) to its
// own. The handler's player and recorder must still anchor on one instant plus one delay, or
// the take would begin a buffer away from the accompaniment.
TEST(UiInstantDevice, TheDelayIsHeldWithTheInstantWhateverReadsFirst) {
  for (const bool delayFirst : {false, true}) {
    SCOPED_TRACE(delayFirst ? "delay read first" : "instant read first");
    TickingDevice clock;
    clock.delay = 0;
    UiInstantDevice device(clock);
    const Frames before = delayFirst ? device.outputDelay() : 0;
    const ClockTime held = device.now();
    clock.delay = 960;  // the streams started meanwhile
    EXPECT_EQ(device.outputDelay(), 0);
    EXPECT_EQ(before, 0);
    EXPECT_EQ(device.now(), held);

    Frames elsewhere = -1;
    std::thread audioThread([&] { elsewhere = device.outputDelay(); });
    audioThread.join();
    EXPECT_EQ(elsewhere, 960);

    device.releaseInstant();
    EXPECT_EQ(device.outputDelay(), 960);
  }
}

TEST(UiInstantDevice, PassesTheStreamsTheirWantsAndTheNoticeThrough) {
  SimulatedDevice simulated({.blockFrames = 100, .outputDelay = 300, .inputDelay = 200});
  UiInstantDevice device(simulated);
  struct Ones : PlaybackRenderer {
    void render(float* out, Frames frames, ClockTime) noexcept override {
      for (Frames i = 0; i < 2 * frames; ++i) out[i] = 1.0f;
    }
  } ones;
  device.setRenderer(&ones);
  simulated.advance(1000);
  EXPECT_EQ(simulated.heard()[2 * 400], 1.0f);
  device.setRenderer(nullptr);
  device.releaseInstant();
  EXPECT_EQ(device.now(), 1000);

  TickingDevice ticking;
  UiInstantDevice wrapped(ticking);
  wrapped.setStreamsWanted(StreamUser::kPlayer, true);
  EXPECT_TRUE(ticking.playerWants);
  EXPECT_FALSE(ticking.recorderWants);
  wrapped.setStreamsWanted(StreamUser::kRecorder, true);
  wrapped.setStreamsWanted(StreamUser::kPlayer, false);
  EXPECT_FALSE(ticking.playerWants);
  EXPECT_TRUE(ticking.recorderWants);
  wrapped.discardQueuedPlayback();
  EXPECT_EQ(ticking.discards, 1);
  ticking.shownNotice = DeviceNotice::kLost;
  EXPECT_EQ(wrapped.notice(), DeviceNotice::kLost);
}

}  // namespace

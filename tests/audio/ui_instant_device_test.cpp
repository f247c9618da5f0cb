/*
 * Checks that the wrapper gives the thread using it one repeated clock reading until
 * releaseInstant() is called or the hold grows too long, while another thread sees time move. Two
 * tests run on a clock that ticks at each reading, so two equal answers can come only from a held
 * instant. The last runs on the simulated device and checks that playback and its clock come
 * through.
 */
#include "audio/ui_instant_device.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/simulated_device.h"

namespace audio {
namespace {

// A clock that moves on by a frame at every reading, as a real one does between two calls.
class TickingDevice final : public Device {
 public:
  void setRenderer(PlaybackRenderer*) override {}
  void setCaptureListener(CaptureListener*) override {}
  ClockTime now() const noexcept override { return ++ticks_; }
  Frames outputDelay() const noexcept override { return 100; }
  void discardQueuedPlayback() override {}

 private:
  mutable ClockTime ticks_ = 0;
};

TEST(UiInstantDevice, TheUiThreadSeesOneInstantUntilItsLoopWaits) {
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

TEST(UiInstantDevice, OtherThreadsAndALongTurnSeeTimePass) {
  TickingDevice clock;
  UiInstantDevice device(clock);
  const ClockTime held = device.now();

  ClockTime a = 0, b = 0;
  std::thread audioThread([&] {
    a = device.now();
    b = device.now();
  });
  // The thread writes a and b without a lock; join() makes both visible here.
  audioThread.join();
  EXPECT_NE(a, b);
  EXPECT_NE(a, held);

  // A turn of the loop that never waits still lets time move on.
  std::this_thread::sleep_for(UiInstantDevice::kLongestHold * 2);
  EXPECT_GT(device.now(), held);
}

TEST(UiInstantDevice, PassesTheStreamsThrough) {
  SimulatedDevice simulated({.blockFrames = 100, .outputDelay = 300, .inputDelay = 200});
  UiInstantDevice device(simulated);
  struct Ones : PlaybackRenderer {
    void render(float* out, Frames frames, ClockTime) noexcept override {
      for (Frames i = 0; i < 2 * frames; ++i) out[i] = 1.0f;
    }
  } ones;
  device.setRenderer(&ones);
  simulated.advance(1000);
  // Samples are interleaved in stereo, so 2 * 400 is the left one at clock time 400, past the 300
  // frames of output delay.
  EXPECT_EQ(simulated.heard()[2 * 400], 1.0f);
  // ones is destroyed before both devices, so it is detached first.
  device.setRenderer(nullptr);
  device.releaseInstant();
  EXPECT_EQ(device.now(), 1000);
}

}  // namespace
}  // namespace audio

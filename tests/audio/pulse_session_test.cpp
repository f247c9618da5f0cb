// The PulseAudio session on its own, on the harness's server (scripts/with-test-server: PulseAudio,
// or pipewire-pulse), with a clock and callbacks of the test's instead of the device's, so that
// what the session itself does is seen apart from what the device does after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>

#include "audio/published_clock.h"
#include "audio/stream_session.h"
#include "tests/support/real_server.h"
#include "tests/support/wait_until.h"

namespace audio {
namespace {

using namespace std::chrono_literals;

class SilentRenderer : public PlaybackRenderer {
 public:
  void render(float* out, Frames frames, ClockTime) noexcept override {
    std::fill_n(out, frames * kPlaybackChannels, 0.0f);
  }
};

class IgnoredCapture : public CaptureListener {
 public:
  void captured(const float*, Frames, ClockTime) noexcept override {}
};

// The server is killed under a running session. The session halts the clock itself, at once,
// where it stood when the loss was seen, before it tells the device: the device closes the
// session first and halts the clock only then, and meanwhile the line the session published
// would run on for up to half a second past the last frame heard, carrying both time lines
// past it. Here nothing else halts the clock: the callback only notes where it stands.
TEST(RealServerPulseSession, AServerLostHaltsTheClockAtOnceWhereItStood) {
  const char* control = std::getenv("BELMIRRA_TEST_SERVER_CONTROL");
  if (control == nullptr) GTEST_SKIP() << "BELMIRRA_TEST_SERVER_CONTROL is not set";
  PublishedClock clock;
  SilentRenderer renderer;
  IgnoredCapture listener;
  std::atomic<Frames> delay{0};
  std::atomic<bool> lost{false};
  std::atomic<ClockTime> clockWhenTold{-1};
  const SessionContext context{.applicationName = "belmirra-test",
                               .clock = &clock,
                               .renderer = &renderer,
                               .listener = &listener,
                               .outputDelay = &delay,
                               .onLost = [&] {
                                 clockWhenTold = clock.now();
                                 lost = true;
                               }};
  SessionResult opened = openPulseSession(context);
  if (!opened.session) {
    if (test_support::serverRequired()) FAIL() << "no sound server: " << opened.error;
    GTEST_SKIP() << "no sound server: " << opened.error;
  }
  ASSERT_TRUE(test_support::waitUntil([&] { return clock.now() > 100 * kFramesPerMillisecond; },
                                      5s))
      << "the clock never ran";

  const ClockTime beforeKill = clock.now();
  const auto killing = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system((std::string(control) + " stop").c_str()), 0);
  ASSERT_TRUE(test_support::waitUntil([&] { return lost.load(); }, 5s)) << "the loss went unseen";
  const auto told = std::chrono::steady_clock::now();
  EXPECT_TRUE(opened.session->lost());
  const ClockTime halted = clockWhenTold.load();

  // Halted already when the device is told, and standing while the session is still open.
  EXPECT_FALSE(test_support::waitUntil([&] { return clock.now() != halted; }, 300ms))
      << "the clock ran on from " << halted << " to " << clock.now() << " after the loss";
  // Where it stood when the loss was seen: past where it was before the kill, by no more than
  // the time the loss took to be told.
  const auto tookFrames = static_cast<ClockTime>(
      std::chrono::duration<double>(told - killing).count() * kRate);
  EXPECT_GE(halted, beforeKill);
  EXPECT_LE(halted, beforeKill + tookFrames + kFramesPerMillisecond);

  opened.session.reset();
  ASSERT_EQ(std::system((std::string(control) + " start").c_str()), 0);
}

}  // namespace
}  // namespace audio

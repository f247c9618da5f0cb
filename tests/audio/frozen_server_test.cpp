// A sound server that stops answering mid-run (SIGSTOP, as a swapping machine or a debugger
// does) and then answers again: the singer is told while it stands, and both time lines carry
// on from where they halted, as after a loss, instead of jumping ahead by the time it stood.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/sound_server_device.h"
#include "tests/support/real_server.h"
#include "tests/support/wait_until.h"

namespace audio {
namespace {

using namespace std::chrono_literals;

bool control(const char* script, const char* command) {
  return std::system((std::string(script) + " " + command).c_str()) == 0;
}

TEST(RealServerDevice, AServerThatFreezesIsNamedAndTheClockCarriesOnFromWhereItHalted) {
  const char* script = std::getenv("BELMIRRA_TEST_SERVER_CONTROL");
  if (script == nullptr) GTEST_SKIP() << "BELMIRRA_TEST_SERVER_CONTROL is not set";
  SoundServerDevice device("belmirra-test");
  device.setStreamsWanted(StreamUser::kRecorder, true);
  RUNNING_SERVER_OR_RETURN(device);
  const ClockTime from = device.now();
  ASSERT_TRUE(test_support::waitUntil([&] { return device.now() > from + kRate / 2; }, 10s));

  ASSERT_TRUE(control(script, "freeze"));
  const bool named = test_support::waitUntil(
      [&] { return device.notice() == DeviceNotice::kNotAnswering; }, 10s);
  const ClockTime halted = device.now();
  // Stand frozen a while longer, with the device asking all along.
  const auto frozenAt = std::chrono::steady_clock::now();
  test_support::waitUntil([&] { return device.now() != halted; }, 3s);
  const ClockTime whileFrozen = device.now();
  ASSERT_TRUE(control(script, "thaw"));
  ASSERT_TRUE(named) << "the face was never told: " << device.status();
  EXPECT_EQ(whileFrozen, halted) << "the clock ran on while the server stood";

  ASSERT_TRUE(device.waitUntilRunning(test_support::kServerReachTimeout)) << device.status();
  const auto runningAgain = std::chrono::steady_clock::now();
  const ClockTime resumedFrom = device.now();
  ASSERT_TRUE(test_support::waitUntil([&] { return device.now() > resumedFrom + kRate / 2; },
                                      10s));
  const double ranSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - runningAgain).count();
  const double clockSeconds = static_cast<double>(device.now() - halted) / kRate;
  // A clock that jumped by the time the server stood (3 s and more) would read seconds more
  // than it ran. A PulseAudio sink just thawed may play its first fraction of a second fast as
  // it catches up; the take follows the clock, so that is a skip, not a shift.
  EXPECT_LT(clockSeconds, ranSeconds + 1.5)
      << "the clock jumped ahead after the server answered again";
  EXPECT_NE(device.notice(), DeviceNotice::kNotAnswering);
  std::printf("frozen %.1f s on %s: named, halted, carried on %.3f s of clock in %.3f s\n",
              std::chrono::duration<double>(runningAgain - frozenAt).count(),
              device.status().c_str(), clockSeconds, ranSeconds);
}

}  // namespace
}  // namespace audio

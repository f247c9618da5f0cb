// Which server the device plays through, on each server the harness runs: native PipeWire only
// where PipeWire has somewhere to play and record, else the PulseAudio protocol, even where a
// PipeWire without devices answers beside it (a desktop that runs it for screen sharing). The
// choice is quick and, once made, the session runs without a single loss.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "audio/pipewire_defaults.h"
#include "audio/sound_server_device.h"
#include "tests/support/real_server.h"
#include "tests/support/wait_until.h"

namespace audio {
namespace {

using namespace std::chrono_literals;

TEST(RealServerDevice, PlaysThroughTheServerThatCanPlayAndRecordWithoutASingleLoss) {
  const char* kindText = std::getenv("BELMIRRA_TEST_SERVER");
  if (kindText == nullptr) GTEST_SKIP() << "BELMIRRA_TEST_SERVER does not say which server runs";
  const std::string kind = kindText;
  const bool nativePipeWire = kind == "pipewire";

  const auto asked = std::chrono::steady_clock::now();
  const PipeWireDefaults defaults = askPipeWireDefaults(1s);
  const auto askedFor = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(defaults.playAndRecord, nativePipeWire) << kind << ": " << defaults.reason;
  EXPECT_LT(askedFor, 1s) << "the choice waits on the server";

  const auto wanted = std::chrono::steady_clock::now();
  SoundServerDevice device("belmirra-test");
  device.setStreamsWanted(StreamUser::kRecorder, true);
  RUNNING_SERVER_OR_RETURN(device);
  const auto openedIn = std::chrono::steady_clock::now() - wanted;
  EXPECT_EQ(device.status(), nativePipeWire ? "PipeWire" : "PulseAudio") << kind;

  // Three seconds of running, watched throughout: the device must never call it lost.
  const ClockTime until = device.now() + 3 * kRate;
  bool lost = false;
  const bool ran = test_support::waitUntil(
      [&] {
        lost = lost || device.notice() == DeviceNotice::kLost || !device.running();
        return lost || device.now() >= until;
      },
      20s, 5ms);
  EXPECT_TRUE(ran) << "the clock did not run three seconds";
  EXPECT_FALSE(lost) << device.status();
  std::printf("server choice on %s: asked PipeWire in %.1f ms (%s), %s running %.0f ms after "
              "the streams were wanted\n",
              kind.c_str(), std::chrono::duration<double, std::milli>(askedFor).count(),
              defaults.playAndRecord ? "it can play and record" : defaults.reason.c_str(),
              device.status().c_str(),
              std::chrono::duration<double, std::milli>(openedIn).count());
}

}  // namespace
}  // namespace audio

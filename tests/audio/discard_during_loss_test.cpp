// Every pause, stop and seek discards what is queued for playback, and the server may die at
// that very moment. The discard waits for the session's loop, while the loop reports the loss
// to the device: neither may wait for a lock the other holds, on any server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "audio/sound_server_device.h"
#include "tests/support/real_server.h"
#include "tests/support/wait_until.h"

namespace audio {
namespace {

using namespace std::chrono_literals;

TEST(RealServerDevice, DiscardsWhileTheServerIsKilledAndRestartedNeverHang) {
  const char* control = std::getenv("BELMIRRA_TEST_SERVER_CONTROL");
  if (control == nullptr) GTEST_SKIP() << "BELMIRRA_TEST_SERVER_CONTROL is not set";
  SoundServerDevice device("belmirra-test");
  device.setStreamsWanted(StreamUser::kPlayer, true);
  RUNNING_SERVER_OR_RETURN(device);

  std::atomic<bool> done{false};
  std::atomic<long> discards{0};
  std::thread ui([&] {
    while (!done.load()) {
      device.discardQueuedPlayback();
      ++discards;
      std::this_thread::yield();  // a tight loop, yet one that leaves a small machine a core
    }
  });
  constexpr int kRestarts = 4;
  int restarts = 0;
  for (; restarts < kRestarts; ++restarts) {
    ASSERT_TRUE(device.waitUntilRunning(test_support::kServerReachTimeout)) << device.status();
    // Let the session run a little, so the loss finds it mid-stream.
    const ClockTime from = device.now();
    test_support::waitUntil([&] { return device.now() > from + 100 * kFramesPerMillisecond; },
                            5s);
    ASSERT_EQ(std::system((std::string(control) + " stop").c_str()), 0);
    // A device that deadlocked never closes the lost session, so it never says it was lost.
    if (!test_support::waitUntil([&] { return device.notice() == DeviceNotice::kLost; }, 20s)) {
      ADD_FAILURE() << "the device hung after " << restarts << " restarts and " << discards
                    << " discards";
      std::system((std::string(control) + " start").c_str());
      std::_Exit(1);  // the threads wait on each other: nothing can join them
    }
    ASSERT_EQ(std::system((std::string(control) + " start").c_str()), 0);
  }
  EXPECT_TRUE(device.waitUntilRunning(test_support::kServerReachTimeout)) << device.status();
  done = true;
  ui.join();
  EXPECT_EQ(restarts, kRestarts);
  std::printf("%d server restarts under %ld discards, none hung\n", restarts, discards.load());
}

}  // namespace
}  // namespace audio

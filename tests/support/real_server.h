// The real sound server the harness runs (scripts/with-test-server), or why a test cannot use
// it: a failure when BELMIRRA_REQUIRE_PULSE is set (the harness sets it, so a server that
// should be there and is not fails the run), a skip otherwise (a developer's machine).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "audio/sound_server_device.h"

namespace test_support {

// How long a device may take to reach a server that runs: seconds on a loaded machine.
inline constexpr std::chrono::seconds kServerReachTimeout{10};

bool serverRequired();

// The server the harness runs, as scripts/with-test-server names it without its quantum
// ("pulseaudio", "pipewire", "pipewire-pulse", ...); empty outside it.
std::string serverKind();

// Whether the harness runs a load beside the test (BELMIRRA_TEST_LOAD: busy processes, another
// client at 5 ms). An overloaded graph may lose cycles, and audio lost is lost, not misplaced:
// the tests then still fail on anything out of place, but not on how much was lost.
bool underLoad();

// Waits for `device` (whose streams the caller already wants) to run; an empty text when it
// does, else what it says about the server.
std::string unreachedServer(const audio::SoundServerDevice& device);

}  // namespace test_support

// In a test body or SetUp(): goes on once `device` runs, else fails or skips the test and returns.
#define RUNNING_SERVER_OR_RETURN(device)                                                      \
  if (const std::string unreached_ = ::test_support::unreachedServer(device);                 \
      !unreached_.empty()) {                                                                  \
    if (::test_support::serverRequired()) FAIL() << "no sound server: " << unreached_;        \
    GTEST_SKIP() << "no sound server (set BELMIRRA_REQUIRE_PULSE to insist): " << unreached_; \
  }

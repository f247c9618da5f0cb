/*
 * Reads the harness's settings from the environment and turns a device's failure to start into a
 * text.
 */
#include "tests/support/real_server.h"

#include <cstdlib>

namespace test_support {

bool serverRequired() { return std::getenv("BELMIRRA_REQUIRE_PULSE") != nullptr; }

std::string serverKind() {
  const char* kind = std::getenv("BELMIRRA_TEST_SERVER");
  return kind != nullptr ? kind : "";
}

bool underLoad() {
  const char* load = std::getenv("BELMIRRA_TEST_LOAD");
  return load != nullptr && std::string(load) != "none";
}

std::string unreachedServer(const audio::SoundServerDevice& device) {
  if (device.waitUntilRunning(kServerReachTimeout)) return {};
  const std::string status = device.status();
  // An empty text would mean success to the caller, so an empty status is replaced.
  return status.empty() ? "it does not answer" : status;
}

}  // namespace test_support

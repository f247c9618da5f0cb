/*
 * Builds the delayed path with pactl commands, each step needing the one before: the sink, the
 * loopback that plays into it, then the default source. A failed step leaves ready_ false, and the
 * destructor still undoes what was loaded.
 */
#include "tests/support/delay_rig.h"

#include <chrono>
#include <cstdio>

#include "tests/support/real_server.h"
#include "tests/support/wait_until.h"

namespace test_support {

using namespace std::chrono_literals;

std::optional<std::string> shellOutput(const std::string& command) {
  std::FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  // A command that ran but exited with an error counts as failed too, whatever it printed.
  if (pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

DelayRig::DelayRig(int delayMs) {
  // pactl prints the new module's index, which is kept as text for unloading it later.
  sink_ = shellOutput(
      "pactl load-module module-null-sink sink_name=belmirra_delayed rate=48000 channels=2");
  if (!sink_) return;
  // PulseAudio's loopback steers its latency by resampling now and then, and a measurement
  // across a step would see the rig's latency move: it is told to hold what it starts with.
  const std::string steady = serverKind() == "pulseaudio" ? " adjust_time=0" : "";
  loopback_ = shellOutput(
      "pactl load-module module-loopback source=belmirra_test.monitor "
      "sink=belmirra_delayed latency_msec=" +
      std::to_string(delayMs) + steady);
  if (!loopback_) return;
  ready_ = shellOutput("pactl set-default-source belmirra_delayed.monitor").has_value() &&
           waitUntil(
               [] {
                 const auto source = shellOutput("pactl get-default-source");
                 // An empty optional, from a failed query, counts as not yet; otherwise the name
                 // has only to begin with the sink's.
                 return source && source->rfind("belmirra_delayed", 0) == 0;
               },
               10s, 50ms);
}

DelayRig::~DelayRig() {
  // Taken down in reverse: the default source moves off the delayed monitor first, and the
  // loopback goes before the sink it plays into.
  shellOutput("pactl set-default-source belmirra_test.monitor");
  if (loopback_) shellOutput("pactl unload-module " + *loopback_);
  if (sink_) shellOutput("pactl unload-module " + *sink_);
}

}  // namespace test_support

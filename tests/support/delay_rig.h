// A latency the sound server does not report, for the tests that measure and correct it: a
// second null sink fed from the test sink's monitor by a loopback that holds a set delay, whose
// monitor becomes the default source. What is played then comes back late by that delay (and by
// what the loopback itself holds), while the server reports the plain loopback's latency.
#pragma once

#include <optional>
#include <string>

namespace test_support {

// The output of a shell command, trailing blanks and line ends cut; none when it failed.
std::optional<std::string> shellOutput(const std::string& command);

// Set up through the server's PulseAudio protocol (pactl speaks to PulseAudio and to
// pipewire-pulse alike), and taken down again when destroyed.
class DelayRig {
 public:
  explicit DelayRig(int delayMs);
  ~DelayRig();
  DelayRig(const DelayRig&) = delete;
  DelayRig& operator=(const DelayRig&) = delete;
  // Whether the rig stands and its monitor is the default source.
  bool ready() const { return ready_; }

 private:
  std::optional<std::string> sink_;
  std::optional<std::string> loopback_;
  bool ready_ = false;
};

}  // namespace test_support

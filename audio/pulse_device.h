// The PulseAudio backend: the desktop's default sink and source, on a threaded main loop.
#pragma once

#include <memory>
#include <string>

#include "audio/device.h"

namespace audio {

struct PulseDeviceResult {
  std::unique_ptr<Device> device;  // null when no server could be reached
  std::string error;               // why, in Chinese with the server's own words
};

// UI thread. Connects to the sound server and starts both streams on the default sink and
// source; gives up after a few seconds rather than wait on a server that does not answer.
PulseDeviceResult openPulseDevice(const std::string& applicationName = "Belmirra");

}  // namespace audio

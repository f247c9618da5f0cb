// How tests name a simulated device's blocks and delays: in test names and in failures, in
// frames rather than as the bytes of the configuration.
#pragma once

#include <ostream>
#include <string>

#include "audio/simulated_device.h"

namespace audio {
// Where gtest looks for it: beside the type.
inline void PrintTo(const SimulatedDeviceConfig& c, std::ostream* os) {
  *os << "blocks of " << c.blockFrames << ", output delay " << c.outputDelay << ", input delay "
      << c.inputDelay << " frames";
  if (c.inputPpm != 0) *os << ", input " << c.inputPpm << " ppm";
}
}  // namespace audio

namespace test_support {
// A parameterised test's name for a device, as "Block41Out1783In1201".
template <typename Info>
std::string deviceConfigName(const Info& info) {
  return "Block" + std::to_string(info.param.blockFrames) + "Out" +
         std::to_string(info.param.outputDelay) + "In" + std::to_string(info.param.inputDelay);
}
}  // namespace test_support

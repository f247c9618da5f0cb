#include "audio/ui_instant_device.h"

namespace audio {

UiInstantDevice::UiInstantDevice(Device& device)
    : device_(device), uiThread_(std::this_thread::get_id()) {}

ClockTime UiInstantDevice::now() const noexcept {
  if (std::this_thread::get_id() != uiThread_) return device_.now();
  const auto wall = std::chrono::steady_clock::now();
  if (!held_ || wall - heldSince_ > kLongestHold) {
    instant_ = device_.now();
    heldSince_ = wall;
    held_ = true;
  }
  return instant_;
}

}  // namespace audio

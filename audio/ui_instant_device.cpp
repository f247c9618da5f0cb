/*
 * Repeats one clock reading to the constructing thread while held_ is set; other threads get the
 * live clock.
 */
#include "audio/ui_instant_device.h"

namespace audio {

UiInstantDevice::UiInstantDevice(Device& device)
    : device_(device), uiThread_(std::this_thread::get_id()) {}

ClockTime UiInstantDevice::now() const noexcept {
  // Other threads must leave before held_ and instant_, which no lock guards.
  if (std::this_thread::get_id() != uiThread_) return device_.now();
  if (!held_) {
    instant_ = device_.now();
    held_ = true;
  }
  return instant_;
}

}  // namespace audio

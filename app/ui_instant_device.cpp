#include "app/ui_instant_device.h"

UiInstantDevice::UiInstantDevice(audio::Device& device)
    : device_(device), uiThread_(std::this_thread::get_id()) {}

audio::ClockTime UiInstantDevice::now() const noexcept {
  if (std::this_thread::get_id() != uiThread_) return device_.now();
  if (!held_) {
    instant_ = device_.now();
    held_ = true;
  }
  return instant_;
}

#include "app/ui_instant_device.h"

UiInstantDevice::UiInstantDevice(audio::Device& device)
    : device_(device), uiThread_(std::this_thread::get_id()) {}

void UiInstantDevice::hold() const noexcept {
  if (held_) return;
  // The delay first: a device switches it only while its clock stands still (to the session's
  // before the clock moves, back once it has halted), so a delay read before the instant is
  // never shorter than the instant needs.
  delay_ = device_.outputDelay();
  instant_ = device_.now();
  held_ = true;
}

audio::ClockTime UiInstantDevice::now() const noexcept {
  if (std::this_thread::get_id() != uiThread_) return device_.now();
  hold();
  return instant_;
}

audio::Frames UiInstantDevice::outputDelay() const noexcept {
  if (std::this_thread::get_id() != uiThread_) return device_.outputDelay();
  hold();
  return delay_;
}

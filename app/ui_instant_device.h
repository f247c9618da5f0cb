// A device whose clock stands still for the UI thread while it handles one turn of its event
// loop. A click's handler reads and sets positions on both components one after the other;
// if the clock moved between those calls, a pause could round the recorder's position to one
// millisecond and the player's to the next, and the rest of the take would be a millisecond
// off. Held to one instant, the handler happens, as far as the components can tell, at once,
// however long it takes: a handler slowed down by a busy machine still reads one instant.
#pragma once

#include <thread>

#include "audio/device.h"

class UiInstantDevice final : public audio::Device {
 public:
  // UI thread: the thread that constructs it is the one whose readings are held.
  explicit UiInstantDevice(audio::Device& device);

  void setRenderer(audio::PlaybackRenderer* renderer) override { device_.setRenderer(renderer); }
  void setCaptureListener(audio::CaptureListener* listener) override {
    device_.setCaptureListener(listener);
  }
  audio::PlaybackRenderer* renderer() const override { return device_.renderer(); }
  audio::CaptureListener* captureListener() const override { return device_.captureListener(); }
  // Any thread. On the UI thread, the instant of its first reading since the last release;
  // elsewhere, the device's own clock.
  audio::ClockTime now() const noexcept override;
  // Any thread. On the UI thread, the delay read with the instant: the player and the recorder
  // anchor on instant plus delay, and a session that starts within the turn (the delay going
  // from 0 to its own) must not anchor one of them a buffer later than the other.
  audio::Frames outputDelay() const noexcept override;
  void discardQueuedPlayback() override { device_.discardQueuedPlayback(); }
  void setStreamsWanted(audio::StreamUser user, bool wanted) override {
    device_.setStreamsWanted(user, wanted);
  }
  audio::DeviceNotice notice() const noexcept override { return device_.notice(); }
  audio::LatencyCalibration* latencyCalibration() override { return device_.latencyCalibration(); }

  // UI thread. A turn of the event loop ends (it is about to wait) or begins (it woke, or
  // looks for events without waiting): the next reading takes a fresh instant.
  void releaseInstant() noexcept { held_ = false; }

 private:
  void hold() const noexcept;

  audio::Device& device_;
  const std::thread::id uiThread_;
  // UI thread only.
  mutable bool held_ = false;
  mutable audio::ClockTime instant_ = 0;
  mutable audio::Frames delay_ = 0;
};

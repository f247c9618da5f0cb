// A simulated device that behaves as a sound server device does about its streams: they run
// only while someone wants them, and while they do not its clock stands still, however much
// time the test lets pass. It also says whatever notice the test gives it.
#pragma once

#include "audio/simulated_device.h"

namespace media::testing {

class GatedDevice final : public audio::Device {
 public:
  explicit GatedDevice(audio::SimulatedDeviceConfig config) : simulated_(std::move(config)) {}

  void setRenderer(audio::PlaybackRenderer* renderer) override { simulated_.setRenderer(renderer); }
  void setCaptureListener(audio::CaptureListener* listener) override {
    simulated_.setCaptureListener(listener);
  }
  audio::ClockTime now() const noexcept override { return simulated_.now(); }
  audio::Frames outputDelay() const noexcept override { return simulated_.outputDelay(); }
  void discardQueuedPlayback() override { simulated_.discardQueuedPlayback(); }
  void setStreamsWanted(audio::StreamUser user, bool wanted) override {
    (user == audio::StreamUser::kPlayer ? playerWants_ : recorderWants_) = wanted;
  }
  audio::DeviceNotice notice() const noexcept override { return notice_; }

  // Test thread. Runs the streams on by `frames` if anyone wants them; otherwise the clock
  // stands still. Returns whether they ran.
  bool run(audio::Frames frames) {
    if (!playerWants_ && !recorderWants_) return false;
    simulated_.advance(frames);
    return true;
  }
  void setNotice(audio::DeviceNotice notice) { notice_ = notice; }

  bool playerWants() const { return playerWants_; }
  const audio::SimulatedDevice& simulated() const { return simulated_; }

 private:
  audio::SimulatedDevice simulated_;
  bool playerWants_ = false;
  bool recorderWants_ = false;
  audio::DeviceNotice notice_ = audio::DeviceNotice::kNone;
};

}  // namespace media::testing

// A device on a virtual clock, for tests: time moves only when the test advances it, block by
// block, faster than real time. What is rendered is "heard" outputDelay frames later; what the
// microphone hears reaches the capture callback inputDelay frames after it was heard, stamped
// with its input time. The input clock may run fast or slow against the playback clock, and
// xruns and dropped capture blocks can be injected.
#pragma once

#include <functional>
#include <vector>

#include "audio/device.h"

namespace audio {

struct SimulatedDeviceConfig {
  Frames blockFrames = 480;
  Frames outputDelay = 4 * 480;
  Frames inputDelay = 3 * 480;
  // How far the input crystal runs fast (positive) or slow (negative), in parts per million.
  double inputPpm = 0.0;
  // What the microphone picks up at a clock instant (fractional for a drifting input clock).
  // Unset: what is heard at that instant, mixed to mono.
  std::function<float(double clockTime)> microphone;
};

class SimulatedDevice final : public Device {
 public:
  explicit SimulatedDevice(SimulatedDeviceConfig config = {});

  void setRenderer(PlaybackRenderer* renderer) override;
  void setCaptureListener(CaptureListener* listener) override;
  ClockTime now() const noexcept override { return now_; }
  Frames outputDelay() const noexcept override { return config_.outputDelay; }
  void discardQueuedPlayback() override;

  // Test thread. Runs the clock on by `frames`, whole blocks at a time (rounded up).
  void advance(Frames frames);
  void advanceSeconds(double seconds) { advance(static_cast<Frames>(seconds * kRate + 0.5)); }

  // The next `blocks` playback blocks are not rendered: silence is heard in their time.
  void injectXrun(int blocks = 1) { xrunBlocks_ += blocks; }
  // The next `blocks` capture blocks never reach the listener.
  void dropCaptureBlocks(int blocks = 1) { droppedBlocks_ += blocks; }

  // Everything heard so far, interleaved stereo, indexed by clock time (frame t is heard at t).
  const std::vector<float>& heard() const { return heard_; }
  // The heard signal mixed to mono at a fractional instant, linearly interpolated; 0 outside.
  float heardMono(double clockTime) const;

  const SimulatedDeviceConfig& config() const { return config_; }

 private:
  void renderBlock();
  void deliverCapture();
  double captureFrameTime(Frames captureFrame) const;

  SimulatedDeviceConfig config_;
  PlaybackRenderer* renderer_ = nullptr;
  CaptureListener* listener_ = nullptr;
  ClockTime now_ = 0;
  Frames capturedFrames_ = 0;  // capture-clock frames delivered (or dropped) so far
  int xrunBlocks_ = 0;
  int droppedBlocks_ = 0;
  std::vector<float> heard_;  // grows to now_ + outputDelay frames
  std::vector<float> renderBuffer_;
  std::vector<float> captureBuffer_;
};

}  // namespace audio

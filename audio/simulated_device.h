// A device on a virtual clock, for tests: time moves only when the test advances it, block by
// block, faster than real time. What is rendered is "heard" outputDelay frames later; what the
// microphone hears reaches the capture callback inputDelay frames after it was heard, stamped
// with its input time, as kCaptureChannels interleaved channels. The input clock may run fast or
// slow against the playback clock; xruns, dropped capture blocks, capture held back and
// delivered in a burst, and streams that are not running yet (the clock standing still) can be
// injected. It records which users want the streams, and says the notice a test sets. A latency
// the device does not report can be set, which a latency calibration of its own corrects.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "audio/device.h"

namespace audio {

struct SimulatedDeviceConfig {
  Frames blockFrames = 480;
  Frames outputDelay = 4 * 480;
  Frames inputDelay = 3 * 480;
  // How far the input crystal runs fast (positive) or slow (negative), in parts per million.
  double inputPpm = 0.0;
  // What the microphone picks up at a clock instant (fractional for a drifting input clock), the
  // same in every capture channel. Unset: what is heard at that instant, channel by channel.
  std::function<float(double clockTime)> microphone;
  // Where set, what capture channel `channel` picks up at a clock instant (overrides microphone).
  std::function<float(double clockTime, int channel)> channelMicrophone;
  // Whether everything heard is kept (heard(), and the microphone that hears it by default).
  // Off for runs of hours, where it would hold gigabytes: give a microphone of its own then.
  bool keepHeard = true;
  // What the microphone hears reaches the input this many frames later than the stamps say, a
  // latency nobody reports (converters, a USB interface); negative where the stamps say more.
  Frames unreportedDelay = 0;
  // The devices it plays and records on, as its latency calibration names them.
  DevicePair pair{.server = "simulated", .output = "simulated-output", .input = "simulated-input"};
};

class SimulatedDevice final : public Device, private LatencyCalibration {
 public:
  explicit SimulatedDevice(SimulatedDeviceConfig config = {});

  void setRenderer(PlaybackRenderer* renderer) override;
  void setCaptureListener(CaptureListener* listener) override;
  PlaybackRenderer* renderer() const override { return renderer_; }
  CaptureListener* captureListener() const override { return listener_; }
  ClockTime now() const noexcept override { return now_; }
  Frames outputDelay() const noexcept override { return config_.outputDelay; }
  void discardQueuedPlayback() override;
  void setStreamsWanted(StreamUser user, bool wanted) override;
  DeviceNotice notice() const noexcept override { return notice_; }
  // Corrections kept in memory only. Input times shift by the one of config().pair; where it
  // grows, what it moves back over frames already delivered is dropped, so they only grow.
  LatencyCalibration* latencyCalibration() override { return this; }

  // Test thread. Runs the clock on by about `frames`, whole blocks at a time: to the first block
  // boundary at or past the sum of what the calls so far asked for, so blocks of any size (41
  // frames, say) put the clock off the millisecond grid without drifting. While held (see
  // hold) nothing happens: no stream runs, so nothing is heard or captured and the clock stands
  // still.
  void advance(Frames frames);
  void advanceSeconds(double seconds) { advance(static_cast<Frames>(seconds * kRate + 0.5)); }

  // Test thread. Holds the streams (as before they start, or while the server is lost) or lets
  // them run on from the instant the clock halted.
  void hold(bool held) { held_ = held; }

  // The next `blocks` playback blocks are not rendered: silence is heard in their time.
  void injectXrun(int blocks = 1) { xrunBlocks_ += blocks; }
  // The next `blocks` capture blocks never reach the listener.
  void dropCaptureBlocks(int blocks = 1) { droppedBlocks_ += blocks; }
  // While held back, captured blocks are kept (with their right stamps) instead of delivered;
  // releasing delivers all of them at once, as a server that sends capture in bursts does.
  void holdBackCapture(bool heldBack);

  // Which users want the streams now, and how often the wants changed.
  bool streamsWanted(StreamUser user) const { return wanted_[static_cast<int>(user)]; }
  int wantChanges() const { return wantChanges_; }
  void setNotice(DeviceNotice notice) { notice_ = notice; }

  // Everything heard so far, interleaved stereo, indexed by clock time (frame t is heard at t).
  const std::vector<float>& heard() const { return heard_; }
  // Channel `channel` of the heard signal at a fractional instant, linearly interpolated; 0
  // outside what was heard.
  float heardChannel(double clockTime, int channel) const;

  const SimulatedDeviceConfig& config() const { return config_; }

 private:
  struct HeldBlock {
    std::vector<float> samples;
    ClockTime inputTime;
  };

  DevicePair pair() const override { return config_.pair; }
  std::optional<double> correction(const DevicePair& pair) const override;
  std::string setCorrection(const DevicePair& pair, std::optional<double> frames) override;

  void renderBlock();
  void deliverCapture();
  double captureFrameTime(Frames captureFrame) const;
  float microphone(double clockTime, int channel) const;

  SimulatedDeviceConfig config_;
  PlaybackRenderer* renderer_ = nullptr;
  CaptureListener* listener_ = nullptr;
  ClockTime now_ = 0;
  ClockTime asked_ = 0;  // the sum of what the calls to advance() asked for
  Frames capturedFrames_ = 0;  // capture-clock frames delivered (or dropped) so far
  int xrunBlocks_ = 0;
  int droppedBlocks_ = 0;
  bool held_ = false;
  bool captureHeldBack_ = false;
  std::vector<HeldBlock> heldBack_;
  bool wanted_[kStreamUsers] = {};
  int wantChanges_ = 0;
  DeviceNotice notice_ = DeviceNotice::kNone;
  std::vector<float> heard_;  // grows to now_ + outputDelay frames
  std::vector<float> renderBuffer_;
  std::vector<float> captureBuffer_;
  std::map<DevicePair, double> corrections_;
  Frames lastApplied_ = 0;  // the correction's shift of input times at the last block
  Frames overlap_ = 0;      // frames still to drop after a correction was made larger
};

}  // namespace audio

// What the recorder's tests share: a recorder opened on a simulated device, and a small player
// of a test signal that keeps its time line the way the accompaniment player does.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/simulated_device.h"
#include "media/recorder/wave_recorder.h"

namespace media::testing {

// A test accompaniment: frame x of `signal` is heard while playing; paused it is silent and
// holds its place. Started together with the recorder from the same point, its frame x should
// land at take position x.
class SignalPlayer final : public audio::PlaybackRenderer {
 public:
  SignalPlayer(audio::Device& device, std::function<float(audio::Frames)> signal)
      : device_(device), signal_(std::move(signal)) {
    device_.setRenderer(this);
  }
  ~SignalPlayer() override { device_.setRenderer(nullptr); }

  void play(audio::Frames from) {
    position_ = from;
    heardFrom_ = device_.now() + device_.outputDelay();
    playing_ = true;
  }
  void pause() {
    position_ = position();
    playing_ = false;
    device_.discardQueuedPlayback();
  }
  audio::Frames position() const {
    if (!playing_) return position_;
    return position_ + std::max<audio::Frames>(0, device_.now() - heardFrom_);
  }

  void render(float* out, audio::Frames frames, audio::ClockTime heardAt) noexcept override {
    for (audio::Frames i = 0; i < frames; ++i) {
      const audio::ClockTime t = heardAt + i;
      const float v = playing_ && t >= heardFrom_ ? signal_(position_ + (t - heardFrom_)) : 0.0f;
      out[2 * i] = v;
      out[2 * i + 1] = v;
    }
  }

 private:
  audio::Device& device_;
  std::function<float(audio::Frames)> signal_;
  bool playing_ = false;
  audio::Frames position_ = 0;
  audio::ClockTime heardFrom_ = 0;
};

// A 16-bit value as a float the recorder turns back into exactly that value.
inline float fromSample(int value) { return static_cast<float>(value) / 32768.0f; }

// A recorder opened for wave audio on `device`.
inline std::unique_ptr<WaveRecorder> openRecorder(audio::Device& device) {
  auto recorder = std::make_unique<WaveRecorder>(device);
  recorder->setDeviceType("WaveAudio");
  recorder->setCommand("Open");
  return recorder;
}

// Runs the device on in slices of at most a second, letting the writer keep up, as a real-time
// stream would.
inline void run(audio::SimulatedDevice& device, WaveRecorder& recorder, audio::Frames frames) {
  while (frames > 0) {
    const audio::Frames slice = std::min<audio::Frames>(frames, audio::kRate);
    device.advance(slice);
    recorder.waitUntilPlaced();
    frames -= slice;
  }
}

}  // namespace media::testing

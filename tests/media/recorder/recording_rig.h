// What the recorder's tests share: a recorder opened on a simulated device, and a small player
// of a test signal that keeps its time line the way the accompaniment player does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/simulated_device.h"
#include "media/recorder/wave_recorder.h"
#include "media/whole_milliseconds.h"

namespace media::testing {

// A test accompaniment: frame x of `signal` is heard while playing; paused it is silent and
// holds its place, on the whole millisecond nearest where it got to (heard on up to it when that
// lies ahead), as the recorder's pass does. Started together with the recorder from the same
// point, its frame x should land at take position x. Safe with a real device: the renderer reads the latest of two
// states, flipped by one atomic index (the test changes state seconds apart).
class SignalPlayer final : public audio::PlaybackRenderer {
 public:
  SignalPlayer(audio::Device& device, std::function<float(audio::Frames)> signal)
      : device_(device), signal_(std::move(signal)) {
    device_.setRenderer(this);
  }
  ~SignalPlayer() override { device_.setRenderer(nullptr); }

  void play(audio::Frames from) {
    set({.run = {.playing = true,
                 .position = from,
                 .heardFrom = device_.now() + device_.outputDelay()}});
  }
  void pause() {
    const State& s = states_[current_.load()];
    const audio::Frames reached = position();
    const audio::Frames rest =
        static_cast<audio::Frames>(nearestWholeMillisecond(static_cast<double>(reached) / 48.0)) *
        48;
    State next{.run = {.playing = false, .position = rest}};
    if (s.run.playing && rest > reached) {
      next.left = s.run;
      next.leftUntil = s.run.heardFrom + (rest - s.run.position);
    }
    set(next);
    device_.discardQueuedPlayback();
  }
  audio::Frames position() const {
    const Run& s = states_[current_.load()].run;
    if (!s.playing) return s.position;
    return s.position + std::max<audio::Frames>(0, device_.now() - s.heardFrom);
  }

  void render(float* out, audio::Frames frames, audio::ClockTime heardAt) noexcept override {
    const State& s = states_[current_.load(std::memory_order_acquire)];
    for (audio::Frames i = 0; i < frames; ++i) {
      const audio::ClockTime t = heardAt + i;
      const Run& run = t < s.leftUntil ? s.left : s.run;
      const float v =
          run.playing && t >= run.heardFrom ? signal_(run.position + (t - run.heardFrom)) : 0.0f;
      out[2 * i] = v;
      out[2 * i + 1] = v;
    }
  }

 private:
  struct Run {
    bool playing = false;
    audio::Frames position = 0;
    audio::ClockTime heardFrom = 0;
  };
  struct State {
    Run run;
    Run left;  // the run a pause left, heard on until leftUntil
    audio::ClockTime leftUntil = 0;
  };
  void set(const State& state) {
    const int next = 1 - current_.load();
    states_[next] = state;
    current_.store(next, std::memory_order_release);
  }

  audio::Device& device_;
  std::function<float(audio::Frames)> signal_;
  State states_[2];
  std::atomic<int> current_{0};
};

// A short triangle at every multiple of `every` frames: a click whose centre can be found to a
// fraction of a frame.
inline float click(audio::Frames x, audio::Frames every) {
  const audio::Frames d = x % every;
  const audio::Frames distance = std::min(d, every - d);
  return distance < 6 ? 0.8f * (1.0f - static_cast<float>(distance) / 6.0f) : 0.0f;
}

// The centre of the loudest click within `search` frames of `expected`, to a fraction of a frame
// (the weighted mean of its positive samples); nullopt when nothing there reaches `minimumPeak`.
inline std::optional<double> locateClick(const std::vector<std::int16_t>& take,
                                         audio::Frames expected, audio::Frames search,
                                         int minimumPeak = 1) {
  const audio::Frames from = std::max<audio::Frames>(0, expected - search);
  const audio::Frames to =
      std::min<audio::Frames>(static_cast<audio::Frames>(take.size()), expected + search);
  if (from >= to) return std::nullopt;
  audio::Frames peak = from;
  for (audio::Frames p = from; p < to; ++p) {
    if (take[p] > take[peak]) peak = p;
  }
  if (take[peak] < minimumPeak) return std::nullopt;
  double weight = 0.0;
  double moment = 0.0;
  for (audio::Frames p = std::max(from, peak - 8); p < std::min(to, peak + 9); ++p) {
    const double w = std::max(0, static_cast<int>(take[p]));
    weight += w;
    moment += w * static_cast<double>(p);
  }
  return moment / weight;
}

// A 16-bit value as a float the recorder turns back into exactly that value.
inline float fromSample(int value) { return static_cast<float>(value) / 32768.0f; }

// A recorder opened for wave audio on `device`, saving through `io`.
inline std::unique_ptr<WaveRecorder> openRecorder(audio::Device& device,
                                                  FileIo& io = FileIo::system()) {
  auto recorder = std::make_unique<WaveRecorder>(device, io);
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

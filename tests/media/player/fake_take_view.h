// A take view whose every answer the test sets, for the player's face.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "media/take_view.h"

namespace media::testing {

// Frames a test gives, as the take holds them.
class FakeTakeFrames final : public TakeFrames {
 public:
  explicit FakeTakeFrames(std::vector<std::int16_t> samples) : samples_(std::move(samples)) {}
  audio::Frames size() const noexcept override {
    return static_cast<audio::Frames>(samples_.size());
  }
  void read(audio::Frames from, std::span<std::int16_t> out) const noexcept override {
    for (std::size_t i = 0; i < out.size(); ++i) {
      const audio::Frames at = from + static_cast<audio::Frames>(i);
      out[i] = at >= 0 && at < size() ? samples_[static_cast<std::size_t>(at)] : std::int16_t{0};
    }
  }

 private:
  std::vector<std::int16_t> samples_;
};

class FakeTakeView final : public TakeView {
 public:
  bool open = false;
  bool recording = false;
  std::vector<float> peaks;
  std::uint64_t revision = 0;  // the test counts its changes to peaks
  InputLevel level;
  int clips = 0;
  std::vector<std::int16_t> samples;
  mutable int framesAsked = 0;

  bool takeOpen() const override { return open; }
  bool takeRecording() const override { return recording; }
  std::span<const float> takePeaks() const override { return peaks; }
  std::uint64_t takePeaksRevision() const override { return revision; }
  InputLevel inputLevel() const override { return level; }
  int clipCount() const override { return clips; }
  std::shared_ptr<const TakeFrames> takeFrames() const override {
    ++framesAsked;
    if (!open) return nullptr;
    return std::make_shared<FakeTakeFrames>(samples);
  }
};

}  // namespace media::testing

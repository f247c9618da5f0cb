/*
 * Maps a volume setting to a cubic gain and scales audio blocks by it. A changed target restarts
 * the glide at the next block, and the gain carries over between blocks.
 */
#include "media/player/volume.h"

#include <algorithm>

namespace media {

float gainForVolume(int volume) noexcept {
  const float v = static_cast<float>(std::clamp(volume, 0, 100)) / 100.0f;
  // Setting 50 gives 0.5 cubed, a gain of 0.125.
  return v * v * v;
}

void VolumeRamp::settle() noexcept {
  to_ = from_ = gain_ = target_.load(std::memory_order_relaxed);
  left_ = 0;
}

void VolumeRamp::apply(float* samples, audio::Frames frames) noexcept {
  const float target = target_.load(std::memory_order_relaxed);
  if (target != to_) {
    // A new glide starts from wherever the gain is now, even halfway through another.
    from_ = gain_;
    to_ = target;
    left_ = kRampFrames;
  }
  for (audio::Frames i = 0; i < frames; ++i) {
    if (left_ > 0) {
      // Counted down before use, so the last step has left_ at 0 and takes to_ itself, free of
      // rounding.
      --left_;
      const float done = static_cast<float>(kRampFrames - left_) / static_cast<float>(kRampFrames);
      gain_ = left_ == 0 ? to_ : from_ + (to_ - from_) * done;
    }
    if (gain_ != 1.0f) {
      samples[2 * i] *= gain_;
      samples[2 * i + 1] *= gain_;
    }
  }
}

}  // namespace media

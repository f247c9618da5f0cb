// The player's volume: a 0..100 setting heard on a perceptual curve, applied as a gain that
// glides to each new value over a few milliseconds so a change never clicks.
#pragma once

#include <atomic>

#include "audio/frames.h"

namespace media {

// Any thread. The gain of a volume setting: 0 is silence, 100 is unity (exactly 1.0f), and the
// steps between follow a cube, which loudness follows far better than a straight line. Settings
// outside 0..100 are clamped.
float gainForVolume(int volume) noexcept;

class VolumeRamp {
 public:
  // How long a change of gain takes, in frames (5 ms).
  static constexpr audio::Frames kRampFrames = 5 * audio::kFramesPerMillisecond;

  explicit VolumeRamp(float gain = 1.0f) noexcept : target_(gain), gain_(gain), from_(gain) {}

  // Any thread. The gain to glide to.
  void setTarget(float gain) noexcept { target_.store(gain, std::memory_order_relaxed); }

  // Audio thread. Takes the target at once, without a glide: for when nothing is heard, where a
  // step cannot click and a glide would only colour the first frames heard afterwards.
  void settle() noexcept;

  // Audio thread. Scales `frames` interleaved stereo frames in place. Once a glide has ended the
  // gain is exactly the target, so unity leaves every sample untouched.
  void apply(float* samples, audio::Frames frames) noexcept;

 private:
  std::atomic<float> target_;
  // Audio thread only.
  float gain_;              // the gain of the next frame
  float from_;              // where the current glide started
  float to_ = gain_;        // where it goes
  audio::Frames left_ = 0;  // frames until it arrives
};

}  // namespace media

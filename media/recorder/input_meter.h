// The input's level and its clipping, measured in the capture callback for the player's face.
//
// The audio thread keeps the peak of each 10 ms of input time in a small ring of atomics, each
// tagged with the stretch it belongs to, so the UI reads the peak of the latest 50 ms without a
// lock and never mistakes an old stretch for a new one. Clipping is counted while a take is
// recorded: a sample of either channel at full scale starts a clip, and clipped samples closer
// together than kClipGap belong to the same one.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "audio/frames.h"

namespace media {

class InputMeter {
 public:
  // The stretch of input time one peak covers (10 ms).
  static constexpr audio::Frames kBinFrames = 10 * audio::kFramesPerMillisecond;
  // Clipped samples closer together than this are one clip (a fifth of a second).
  static constexpr audio::Frames kClipGap = 200 * audio::kFramesPerMillisecond;
  // A sample is clipped from here on: the largest 16-bit value.
  static constexpr float kFullScale = 32767.0f / 32768.0f;

  // Audio thread. One captured block: `frames` interleaved stereo frames, the first of which
  // reached the input at `inputTime`.
  void captured(const float* in, audio::Frames frames, audio::ClockTime inputTime) noexcept;

  // UI thread. The largest magnitude (0..1) over the `window` frames of input up to the latest
  // captured; 0 before any.
  float peak(audio::Frames window) const;
  // UI thread. The input time just past the latest frame captured; 0 before any.
  audio::ClockTime latest() const { return latestEnd_.load(std::memory_order_acquire); }
  // UI thread. Whether clips are counted (while a take is recorded), and starting afresh.
  void countClips(bool counting) { counting_.store(counting, std::memory_order_relaxed); }
  void resetClips() { clipsBefore_ = clips_.load(std::memory_order_relaxed); }
  int clips() const { return clips_.load(std::memory_order_relaxed) - clipsBefore_; }

 private:
  static constexpr std::size_t kBins = 16;
  // A bin holds the stretch's number (input time / kBinFrames, plus 1 so that 0 is none) in its
  // upper bits and the peak, in 16-bit steps, in the lower 16.
  static std::uint64_t pack(std::int64_t stretch, std::uint32_t peak) {
    return (static_cast<std::uint64_t>(stretch + 1) << 16) | peak;
  }

  std::array<std::atomic<std::uint64_t>, kBins> bins_{};
  std::atomic<audio::ClockTime> latestEnd_{0};
  std::atomic<bool> counting_{false};
  // Clips counted since the meter began; the UI counts from where the take began.
  std::atomic<int> clips_{0};
  int clipsBefore_ = 0;  // UI thread only
  // Audio thread only.
  audio::ClockTime lastClip_ = 0;
  bool clippedBefore_ = false;
};

}  // namespace media

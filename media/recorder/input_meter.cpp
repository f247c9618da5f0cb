/*
 * Splits each captured block at the 10 ms boundaries and keeps the peak of each stretch in a ring
 * slot. Only the audio thread writes the slots, so a plain load and store is enough. latestEnd_ is
 * published after them and peak() reads it first, so the peaks up to that time are visible to it.
 */
#include "media/recorder/input_meter.h"

#include <algorithm>
#include <cmath>

namespace media {

using audio::ClockTime;
using audio::Frames;

void InputMeter::captured(const float* in, Frames frames, ClockTime inputTime) noexcept {
  const bool counting = counting_.load(std::memory_order_relaxed);
  for (Frames done = 0; done < frames;) {
    const ClockTime at = inputTime + done;
    // Rounds down below 0 as well: at = -1 gives -kBinFrames / kBinFrames = -1, where plain
    // division would give 0, the first stretch.
    const std::int64_t stretch = at >= 0 ? at / kBinFrames : (at - kBinFrames + 1) / kBinFrames;
    const Frames run = std::min(frames - done, (stretch + 1) * kBinFrames - at);
    float largest = 0.0f;
    for (Frames i = 0; i < run; ++i) {
      const float* frame = in + (done + i) * audio::kCaptureChannels;
      float magnitude = 0.0f;
      for (int c = 0; c < audio::kCaptureChannels; ++c)
        magnitude = std::max(magnitude, std::abs(frame[c]));
      largest = std::max(largest, magnitude);
      if (counting && magnitude >= kFullScale) {
        // The gap runs from the last clipped sample, not the clip's start, so one long overload
        // stays one clip.
        if (!clippedBefore_ || at + i - lastClip_ >= kClipGap)
          clips_.fetch_add(1, std::memory_order_relaxed);
        clippedBefore_ = true;
        lastClip_ = at + i;
      }
    }
    const auto peak = static_cast<std::uint32_t>(std::min(largest, 1.0f) * 32768.0f + 0.5f);
    std::atomic<std::uint64_t>& bin = bins_[static_cast<std::size_t>(stretch) % kBins];
    const std::uint64_t old = bin.load(std::memory_order_relaxed);
    // The same tag means an earlier block began this stretch, so its peak counts; another tag is
    // an old lap of the ring and is dropped.
    const std::uint32_t kept = (old >> 16) == pack(stretch, 0) >> 16 ? (old & 0xFFFF) : 0;
    bin.store(pack(stretch, std::max(kept, peak)), std::memory_order_release);
    done += run;
  }
  latestEnd_.store(std::max(latestEnd_.load(std::memory_order_relaxed), inputTime + frames),
                   std::memory_order_release);
}

float InputMeter::peak(Frames window) const {
  const ClockTime end = latest();
  if (end <= 0) return 0.0f;
  const ClockTime from = end - window;
  std::uint32_t largest = 0;
  for (ClockTime at = from - from % kBinFrames; at < end; at += kBinFrames) {
    if (at < 0) continue;
    const std::int64_t stretch = at / kBinFrames;
    const std::uint64_t value =
        bins_[static_cast<std::size_t>(stretch) % kBins].load(std::memory_order_acquire);
    if ((value >> 16) == pack(stretch, 0) >> 16)
      largest = std::max(largest, std::uint32_t(value & 0xFFFF));
  }
  return static_cast<float>(largest) / 32768.0f;
}

}  // namespace media

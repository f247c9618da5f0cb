#include "media/player/damaged_frame_filter.h"

#include <algorithm>
#include <cstdlib>

namespace media {

using audio::Frames;

namespace {
float peakOf(std::span<const std::int16_t> pcm) {
  int largest = 0;
  for (const std::int16_t sample : pcm) largest = std::max(largest, std::abs(int{sample}));
  return static_cast<float>(largest) / 32768.0f;
}
}  // namespace

void DamagedFrameFilter::push(std::span<const std::int16_t> pcm) {
  if (pcm.empty()) return;
  if (pendingSilence_ > 0) {
    hold(std::vector<std::int16_t>(
             static_cast<std::size_t>(pendingSilence_ * audio::kPlaybackChannels), 0),
         0.0f);
    pendingSilence_ = 0;
  }
  hold(std::vector<std::int16_t>(pcm.begin(), pcm.end()), peakOf(pcm));
}

void DamagedFrameFilter::pushSilence(Frames frames) {
  if (frames <= 0) return;
  ++silenced_;
  pendingSilence_ += frames;
}

void DamagedFrameFilter::hold(std::vector<std::int16_t> pcm, float peak) {
  held_.push_back({std::move(pcm), peak});
  if (held_.size() > kLookAhead) decideOldest(std::min(held_[1].peak, held_[2].peak));
}

void DamagedFrameFilter::finish(std::span<const std::int16_t> tail) {
  pendingSilence_ = 0;
  push(tail);
  while (!held_.empty()) {
    float after = 0.0f;
    if (held_.size() == 2) after = held_[1].peak;
    decideOldest(after);
  }
}

void DamagedFrameFilter::decideOldest(float after) {
  Frame& frame = held_.front();
  const bool burst = detectBursts_ && (inBurst_ || frame.peak >= kClipLevel) &&
                     frame.peak > kBurstRatio * keptPeak_ && frame.peak > kBurstRatio * after;
  inBurst_ = burst;
  if (burst) {
    std::fill(frame.pcm.begin(), frame.pcm.end(), std::int16_t{0});
    ++silenced_;
  } else {
    keptPeak_ = frame.peak;
  }
  ready_.insert(ready_.end(), frame.pcm.begin(), frame.pcm.end());
  held_.pop_front();
}

}  // namespace media

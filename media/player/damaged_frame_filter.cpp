/*
 * Delays the media's PCM by two frames so that each can be judged against what surrounds it.
 * push() copies a frame into held_, and once three are there decideOldest() moves the first to
 * ready_, unchanged or zeroed. Failed frames wait as a count and enter held_ as one silent entry
 * when real PCM follows. finish() comes last and empties held_ with whatever neighbours remain.
 */
#include "media/player/damaged_frame_filter.h"

#include <algorithm>
#include <cstdlib>

namespace media {

using audio::Frames;

namespace {
float peakOf(std::span<const std::int16_t> pcm) {
  int largest = 0;
  // Widened to int because 32768, the magnitude of the lowest sample, does not fit 16 bits; it
  // gives exactly 1.0.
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
  // The quieter of the two, so a burst's second frame cannot hide its first: with peaks 1.0, 0.8
  // and 0.1, the first is compared with 0.1.
  if (held_.size() > kLookAhead) decideOldest(std::min(held_[1].peak, held_[2].peak));
}

void DamagedFrameFilter::finish(std::span<const std::int16_t> tail) {
  pendingSilence_ = 0;
  push(tail);
  while (!held_.empty()) {
    float after = 0.0f;
    // At most two are held here. The last one has nothing after it and is judged against zero.
    if (held_.size() == 2) after = held_[1].peak;
    decideOldest(after);
  }
}

// With a level of 0.1, loud is above 0.2 and settled is up to 0.125. Window peaks of 0.5, 0.15,
// 0.1, 0.1, 0.1 end suddenly; 0.5, 0.15, 0.15 do not, as two windows stayed unsettled. The counts
// carry over from the first frame into the next.
bool DamagedFrameFilter::endsSuddenly(float level) const {
  // The loudest sample of each window of the frame and the next, in turn.
  const float loud = kBurstRatio * level;
  const float settled = kSettledRatio * level;
  bool begun = false;
  int sinceLoud = 0;  // windows since the last loud one
  int quiet = 0;      // settled windows in a row
  for (std::size_t f = 0; f < std::min<std::size_t>(2, held_.size()); ++f) {
    const std::vector<std::int16_t>& pcm = held_[f].pcm;
    constexpr std::size_t kWindow = kWindowFrames * audio::kPlaybackChannels;
    for (std::size_t from = 0; from < pcm.size(); from += kWindow) {
      const float peak = peakOf(std::span(pcm).subspan(from, std::min(kWindow, pcm.size() - from)));
      if (peak > loud) {
        begun = true;
        sinceLoud = 0;
        quiet = 0;
        continue;
      }
      if (!begun) continue;
      ++sinceLoud;
      quiet = peak <= settled ? quiet + 1 : 0;
      if (quiet >= kQuietWindows) return true;
      // Still above the music's level this long after the loud part: a sound dying away.
      if (sinceLoud - quiet >= kSettleWindows) return false;
    }
  }
  return false;
}

void DamagedFrameFilter::decideOldest(float after) {
  Frame& frame = held_.front();
  const bool louder = frame.peak > kBurstRatio * keptPeak_ && frame.peak > kBurstRatio * after;
  const float level = std::max(keptPeak_, after);
  const bool burst = detectBursts_ && louder &&
                     (inBurst_ || frame.peak >= kClipLevel ||
                      (level >= kMusicFloor && after > 0.0f && endsSuddenly(level)));
  inBurst_ = burst;
  if (burst) {
    std::fill(frame.pcm.begin(), frame.pcm.end(), std::int16_t{0});
    ++silenced_;
  } else {
    // Left alone by a burst, so its next frame is still measured against the music before it.
    keptPeak_ = frame.peak;
  }
  ready_.insert(ready_.end(), frame.pcm.begin(), frame.pcm.end());
  held_.pop_front();
}

}  // namespace media

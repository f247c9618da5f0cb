/*
 * Smooths both ends of a punch-in with a small ring of the samples it overwrote. begin() sets the
 * region, blendIn() must see each position before the new value is written, since it reads the old
 * one from the take, and fadeOut() uses the ring once the pass has ended.
 */
#include "media/recorder/punch_fades.h"

#include <algorithm>
#include <cmath>

namespace media {

using audio::Frames;

// -1 matches no take position, so an unused slot is never taken for a remembered one.
PunchFades::PunchFades() : replacedPos_(kFadeFrames, -1), replaced_(kFadeFrames, 0) {}

void PunchFades::begin(Frames takeFrom, Frames oldEnd) {
  takeFrom_ = takeFrom;
  oldEnd_ = oldEnd;
  forget();
}

void PunchFades::forget() { std::fill(replacedPos_.begin(), replacedPos_.end(), -1); }

std::int16_t PunchFades::blendIn(const Take& take, Frames at, std::int16_t value) {
  if (at >= oldEnd_) return value;
  const std::int16_t old = take.at(at);
  const auto slot = static_cast<std::size_t>(at % kFadeFrames);
  // A position blended twice keeps the first value remembered, not the pass's own audio.
  if (replacedPos_[slot] != at) {
    replacedPos_[slot] = at;
    replaced_[slot] = old;
  }
  const Frames intoPass = at - takeFrom_;
  if (takeFrom_ > 0 && intoPass < kFadeFrames) {
    // Blend from the audio before the punch-in to the new audio.
    const double gain = static_cast<double>(intoPass + 1) / (kFadeFrames + 1);
    const std::int16_t previous = replaced_[slot];
    return static_cast<std::int16_t>(previous + std::lrint(gain * (value - previous)));
  }
  return value;
}

bool PunchFades::fadeOut(Take& take, Frames end) {
  // Only where audio that stays follows the recorded region.
  if (end <= takeFrom_ || end >= oldEnd_) return false;
  const Frames from = std::max(takeFrom_, end - kFadeFrames);
  scratch_.resize(static_cast<std::size_t>(end - from));
  for (Frames at = from; at < end; ++at) {
    const std::int16_t current = take.at(at);
    const auto slot = static_cast<std::size_t>(at % kFadeFrames);
    const std::int16_t old = replacedPos_[slot] == at ? replaced_[slot] : current;
    // Counted from end - kFadeFrames even when the pass is shorter, so the last frame reaches
    // kFadeFrames / (kFadeFrames + 1) of the old audio.
    const double gain = static_cast<double>(at - (end - kFadeFrames) + 1) / (kFadeFrames + 1);
    scratch_[static_cast<std::size_t>(at - from)] =
        static_cast<std::int16_t>(current + std::lrint(gain * (old - current)));
  }
  take.write(from, scratch_);
  return true;
}

}  // namespace media

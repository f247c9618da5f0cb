// The blends where a pass meets audio of the take that stays: over the first kFadeFrames of a
// punch-in, from the audio replaced to the new; over the last kFadeFrames before a punch-out,
// back to the audio replaced. Identical material blends to itself. Appending past the take's
// old end blends nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/frames.h"
#include "media/recorder/take.h"

namespace media {

class PunchFades {
 public:
  // Length of a blend, in frames (10 ms).
  static constexpr audio::Frames kFadeFrames = 10 * audio::kFramesPerMillisecond;

  PunchFades();

  // A pass that records from take position `takeFrom` into a take of `oldEnd` frames.
  void begin(audio::Frames takeFrom, audio::Frames oldEnd);
  // Forgets what the latest positions held before (the take is being dropped).
  void forget();
  // The value to write at take position `at` for the new sample `value`: remembers what the
  // take held there, and blends from it within the first kFadeFrames of a punch-in.
  std::int16_t blendIn(const Take& take, audio::Frames at, std::int16_t value);
  // Blends the last kFadeFrames before `end`, where the pass ended, back to what they replaced,
  // if audio that stays follows. Returns whether it changed the take.
  bool fadeOut(Take& take, audio::Frames end);

 private:
  audio::Frames takeFrom_ = 0;
  audio::Frames oldEnd_ = 0;  // audio from here on is new
  // What the latest kFadeFrames written positions held before, slot by position modulo.
  std::vector<audio::Frames> replacedPos_;
  std::vector<std::int16_t> replaced_;
  std::vector<std::int16_t> scratch_;
};

}  // namespace media

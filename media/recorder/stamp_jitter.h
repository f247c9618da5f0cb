// How far a capture stamp may stray from where its block follows on and still count as jitter
// rather than a step: a bar that rises with the stamps' own mean jitter from block to block.
#pragma once

#include "audio/frames.h"

namespace media {

class StampJitter {
 public:
  // The least bar: half a millisecond, in frames. Whole-frame placement may therefore sit up to
  // this far off the stamps.
  static constexpr double kMinStep = 0.5 * audio::kFramesPerMillisecond;

  // Takes the stamp of the next block as it arrived: `frames` frames whose first reached the
  // input at `inputTime`.
  void follow(audio::Frames frames, audio::ClockTime inputTime);
  // The bar, in frames: offsets within it are jitter.
  double stepTolerance() const;

 private:
  double jitter_ = 0.0;  // mean jitter of the stamps from block to block, in frames
  double blocks_ = 0.0;  // blocks followed so far
  audio::ClockTime rawEnd_ = 0;  // last block's stamp plus its length
  bool haveRawEnd_ = false;
};

}  // namespace media

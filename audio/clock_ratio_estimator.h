// Follows the capture stream's stamps with a delay-locked loop: a smoothed clock time for every
// captured block and the ratio of the playback clock to the input device's own crystal, so
// captured audio can be placed (and, where the clocks differ, resampled) on the playback clock.
//
// The loop predicts where the next block starts from the frames just counted and the rate it
// believes in, then moves both prediction and rate a little towards the stamp it is given. Its
// bandwidth starts wide, so the rate is found within a few seconds, and narrows, so stamp jitter
// barely reaches the estimate. A stamp far off the prediction is a gap (dropped blocks) or a
// restart: the loop takes the stamp as it is and keeps the rate it learnt.
#pragma once

#include "audio/frames.h"

namespace audio {

class ClockRatioEstimator {
 public:
  // A stamp further than this from the prediction, in frames, is taken as a gap, not jitter.
  static constexpr Frames kGapThreshold = 2 * kFramesPerMillisecond;

  // Any one thread (the one that reads the capture stream). Feeds one block of `frames` input
  // frames whose first frame was stamped `inputTime` (clock frames). Returns the smoothed clock
  // time of that first frame, in (fractional) clock frames.
  double addBlock(Frames frames, ClockTime inputTime);

  // Same thread. Clock frames per input frame: above 1 when the input crystal runs slow.
  double ratio() const { return period_; }
  // Same thread. The ratio as parts per million the input runs fast (positive) or slow.
  double inputPpm() const { return (1.0 / period_ - 1.0) * 1e6; }
  // Same thread. True when the last block did not follow on from the one before (a gap, or the
  // first block), so its smoothed time is its own stamp.
  bool discontinuous() const { return discontinuous_; }
  // Same thread. True once the loop has followed the stream long enough (some seconds) for the
  // ratio to be trusted.
  bool settled() const { return followed_ >= kSettleFrames; }
  // Same thread. Where the next block is expected to start, in clock frames.
  double predictedNext() const { return next_; }

  // Same thread. Forgets everything; the next block starts afresh.
  void reset() { *this = ClockRatioEstimator(); }

 private:
  static constexpr Frames kSettleFrames = 3 * kRate;

  bool started_ = false;
  bool discontinuous_ = true;
  double period_ = 1.0;  // clock frames per input frame
  double next_ = 0.0;    // predicted clock time of the next block's first frame
  Frames followed_ = 0;  // input frames followed since the last restart of the rate
};

}  // namespace audio

// Measures the rate of the input device's crystal against the playback clock from the capture
// stream's stamps, over a long window, so captured audio is resampled only where the input is
// shown to run at another rate.
//
// Stamps are noisy in ways that are no rate: under load they jitter by several milliseconds,
// and some servers deliver capture in bursts whose stamps jump by a quantum and back. So the
// estimator never follows single stamps. Each quarter second of input frames gives one point:
// the median offset of the stamps from the frames counted. A straight line is fitted through
// the points of the last 30 s by least squares, and the input is called off-rate only once that
// line rests on at least 20 s of points and its slope lies beyond both kMinOffRatePpm and five
// standard errors (what the points' own scatter can explain). Steps that the caller recognises
// in the stamps (a dropped block, a restart) are taken out with shift(), so no step is read as
// a rate.
#pragma once

#include <deque>
#include <vector>

#include "audio/frames.h"

namespace audio {

class ClockRatioEstimator {
 public:
  // A slope this small is never taken for another crystal, in ppm: below it whole-frame
  // placement keeps up by an occasional step of half a millisecond, some 25 s apart.
  static constexpr double kMinOffRatePpm = 20.0;
  // Input frames a point covers, and how long the fit must have seen before it is believed.
  static constexpr Frames kPointFrames = kRate / 4;
  static constexpr Frames kMinEvidenceFrames = 20 * kRate;
  static constexpr Frames kWindowFrames = 30 * kRate;

  // One thread (the one that places the capture). Feeds one block of `frames` input frames whose
  // first frame belongs at clock time `stamp`.
  void addBlock(Frames frames, double stamp);
  // Same thread. From the next block on, stamps lie `frames` later than the count says (a gap).
  void shift(double frames) { shift_ += frames; }

  // Same thread. True when the input is shown, over the long window, to run at another rate.
  bool offRate() const { return offRate_; }
  // Same thread. Clock frames per input frame as fitted (whether or not off-rate), and the same
  // as ppm the input runs fast (positive) or slow.
  double ratio() const { return 1.0 + slope_; }
  double inputPpm() const { return (1.0 / ratio() - 1.0) * 1e6; }
  // Same thread. Input frames fed so far, and where the fitted line puts input frame
  // `inputFrame` (counted from the first one fed) on the clock.
  Frames counted() const { return counted_; }
  double clockTimeAt(Frames inputFrame) const;

  // Same thread. Forgets everything; the next block starts afresh.
  void reset() { *this = ClockRatioEstimator(); }

 private:
  struct Point {
    double x;  // input frames counted
    double y;  // stamp less shifts, less x
  };
  void addPoint();
  void fit();

  Frames counted_ = 0;
  double shift_ = 0.0;
  std::vector<double> pending_;  // offsets of the blocks of the point being gathered
  Frames pendingX_ = 0;          // input frame the point being gathered starts at
  std::deque<Point> points_;
  bool haveFit_ = false;
  double meanX_ = 0.0;
  double meanY_ = 0.0;
  double slope_ = 0.0;
  bool offRate_ = false;
};

}  // namespace audio

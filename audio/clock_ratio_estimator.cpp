#include "audio/clock_ratio_estimator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace audio {

namespace {

constexpr double kMaxDeviation = 1000e-6;

// Loop bandwidth in Hz after `seconds` of following: wide at first, then narrow.
double bandwidth(double seconds) { return std::max(0.05, 0.5 / (1.0 + 5.0 * seconds)); }

}  // namespace

double ClockRatioEstimator::addBlock(Frames frames, ClockTime inputTime) {
  const auto stamp = static_cast<double>(inputTime);
  const double error = stamp - next_;
  double start = stamp;
  if (!started_ || std::abs(error) > static_cast<double>(kGapThreshold)) {
    discontinuous_ = true;
    started_ = true;
    // A rate learnt from only a moment of stamps, as a stream settles, is not worth keeping.
    if (!settled()) {
      period_ = 1.0;
      followed_ = 0;
    }
  } else {
    discontinuous_ = false;
    // Second-order loop (as in Adriaensen's "Using a DLL to filter time"), with the block's own
    // length as the update interval since block sizes vary.
    const double omega = 2.0 * std::numbers::pi *
                         bandwidth(static_cast<double>(followed_) / kRate) *
                         static_cast<double>(frames) / kRate;
    start = next_ + std::sqrt(2.0) * omega * error;
    period_ += omega * omega * error / static_cast<double>(frames);
    // Real crystals stay within a few hundred ppm of each other; stamps that wander as a stream
    // settles must not throw the rate further.
    period_ = std::clamp(period_, 1.0 - kMaxDeviation, 1.0 + kMaxDeviation);
  }
  followed_ += frames;
  next_ = start + static_cast<double>(frames) * period_;
  return start;
}

}  // namespace audio

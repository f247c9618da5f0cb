#include "audio/clock_ratio_estimator.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace audio {

namespace {

// Loop bandwidth in Hz after `seconds` of following: wide at first, then narrow.
double bandwidth(double seconds) { return std::max(0.05, 1.0 / (1.0 + 2.0 * seconds)); }

}  // namespace

double ClockRatioEstimator::addBlock(Frames frames, ClockTime inputTime) {
  const auto stamp = static_cast<double>(inputTime);
  const double error = stamp - next_;
  double start = stamp;
  if (!started_ || std::abs(error) > static_cast<double>(kGapThreshold)) {
    discontinuous_ = true;
    started_ = true;
  } else {
    discontinuous_ = false;
    // Second-order loop (as in Adriaensen's "Using a DLL to filter time"), with the block's own
    // length as the update interval since block sizes vary.
    const double omega = 2.0 * std::numbers::pi *
                         bandwidth(static_cast<double>(followed_) / kRate) *
                         static_cast<double>(frames) / kRate;
    start = next_ + std::sqrt(2.0) * omega * error;
    period_ += omega * omega * error / static_cast<double>(frames);
    // The rate of a real crystal stays within a fraction of a percent; a wild stamp must not
    // throw it further.
    period_ = std::clamp(period_, 0.99, 1.01);
  }
  followed_ += frames;
  next_ = start + static_cast<double>(frames) * period_;
  return start;
}

}  // namespace audio

// A straight line from one time scale onto another, followed through noisy readings: the
// PulseAudio device maps the system's monotonic time onto its playback clock, and the capture
// stream's frame count onto that clock, with one each. Readings steer the line by a
// second-order loop (as a delay-locked loop does), which follows both an offset and a steady
// difference of rate; readings that stay far off the line are a discontinuity, taken at once.
#pragma once

#include <algorithm>
#include <cmath>

namespace audio {

class LineTracker {
 public:
  struct Config {
    double nominalSlope;      // y units per x unit, when both scales run true
    double maxSlopeError;     // how far the slope may stray from nominal, as a fraction
    double snap;              // readings this far off the line, in y units, restart it
    double gain = 0.05;       // how much of each reading's error the offset takes up
    double slopeGain = 5e-4;  // the same for the slope: slow, as crystals drift slowly
  };

  explicit LineTracker(Config config) : config_(config), slope_(config.nominalSlope) {}

  // A reading: y was measured at x. A single wild reading is only one of several the line
  // waits for before it believes a jump; until then it moves by a clipped error.
  void observe(double x, double y) noexcept {
    const double error = y - at(x);
    if (std::abs(error) > config_.snap) {
      farReadings_ = (farReadings_ > 0) == (error > 0) ? farReadings_ + (error > 0 ? 1 : -1)
                                                       : (error > 0 ? 1 : -1);
    } else {
      farReadings_ = 0;
    }
    if (!locked_ || std::abs(farReadings_) >= kReadingsToSnap) {
      locked_ = true;
      farReadings_ = 0;
      x_ = x;
      y_ = y;
      slope_ = config_.nominalSlope;
      return;
    }
    const double clip = config_.snap / 4;
    const double step = std::clamp(error, -clip, clip);
    const double elapsed = x - x_;
    y_ = at(x) + config_.gain * step;
    x_ = x;
    if (elapsed > 0) {
      const double limit = config_.nominalSlope * config_.maxSlopeError;
      slope_ = std::clamp(slope_ + config_.slopeGain * step / elapsed, config_.nominalSlope - limit,
                          config_.nominalSlope + limit);
    }
  }

  // The line's y at x; meaningful once locked.
  double at(double x) const noexcept { return y_ + slope_ * (x - x_); }
  bool locked() const noexcept { return locked_; }
  double slope() const noexcept { return slope_; }
  // Where the last reading lay.
  double lastX() const noexcept { return x_; }

 private:
  static constexpr int kReadingsToSnap = 3;

  Config config_;
  bool locked_ = false;
  int farReadings_ = 0;  // consecutive readings beyond snap, signed by their side
  double x_ = 0;
  double y_ = 0;
  double slope_;
};

}  // namespace audio

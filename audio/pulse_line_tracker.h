// A straight line from one time scale onto another, followed through noisy readings: the
// PulseAudio device maps the system's monotonic time onto its playback clock, and the capture
// stream's frame count onto that clock, with one each. The median of the last few readings'
// errors steers the line by a second-order loop (as a delay-locked loop does), following both
// an offset and a steady difference of rate. A server's figures stray wildly now and then when
// its thread runs late; the median ignores such strays, while a real discontinuity, which
// every later reading agrees on, moves the median past the snap distance and is taken whole.
// A smaller shift, past the clip but short of the snap, is taken whole too once the median has
// stood beyond the clip on the same side for as many readings as it spans; the clip alone
// would take it up only a frame or so a reading.
// A line starts from the median of its first few readings (three unless told), and for a while
// after that it steers harder (both gains and the clip raised, the damping kept), so a start off
// the mark or a slope far from nominal is corrected in a second or so rather than after a long
// excursion; then it settles to the gains it keeps.
// Where readings can err one way only (a figure the server leaves out makes them late, by any
// amount, for seconds at a time, never early), the median is the wrong middle: a line told so
// follows a rank near the edge of the window's errors where the true readings lie (`quantile`),
// past the few strays beyond it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>

namespace audio {

class LineTracker {
 public:
  struct Config {
    double nominalSlope;      // y units per x unit, when both scales run true
    double maxSlopeError;     // how far the slope may stray from nominal, as a fraction
    double snap;              // a median error this large, in y units, moves the line whole
    double clip;              // the most of a median error, in y units, that steers the line
    double gain = 0.02;       // how much of the median error the offset takes up per reading
    double slopeGain = 2e-4;  // the same for the slope: slow, as crystals drift slowly
    double startBoost = 1;    // how much harder the offset steers just after the start
    int settleReadings = 0;   // readings over which the boost fades away
    // Readings the median is taken over (at most kMaxWindow): a jump is believed once more than
    // half agree on it, so a wider window rides out longer excursions of the readings.
    int window = 7;
    int startReadings = 3;  // readings a line starts from (at most the window)
    // Which of the window's errors steers, by rank: 0 the lowest, 1 the highest, 0.5 the median.
    double quantile = 0.5;
    // Readings the line follows the median for before it follows `quantile`: a window of a
    // session's first readings has no edge to trust yet.
    int medianReadings = 0;
  };

  static constexpr int kMaxWindow = 63;

  explicit LineTracker(Config config) : config_(config), slope_(config.nominalSlope) {
    config_.window = std::clamp(config_.window, 1, kMaxWindow);
    config_.startReadings = std::clamp(config_.startReadings, 1, config_.window);
  }

  // A reading: y was measured at x.
  void observe(double x, double y) noexcept {
    if (!locked_) {
      // A line starts at the median of its first readings, carried to the last of them along
      // the nominal slope, so one stray reading cannot start it off the mark.
      for (int i = 0; i < count_; ++i) errors_[i] += config_.nominalSlope * (x - x_);
      errors_[count_++] = y;
      x_ = x;
      if (count_ < config_.startReadings) return;
      y_ = ranked();
      locked_ = true;
      readings_ = 0;
      beyondClip_ = 0;
      // The start's readings stay in the window as errors against the line, so that the first
      // readings after the start are ranked among them rather than alone.
      for (int i = 0; i < count_; ++i) errors_[i] -= y_;
      next_ = count_ % config_.window;
      return;
    }
    errors_[next_] = y - at(x);
    next_ = (next_ + 1) % config_.window;
    count_ = std::min(count_ + 1, config_.window);
    const double error = ranked();
    const double elapsed = x - x_;
    y_ = at(x);
    x_ = x;
    beyondClip_ = std::abs(error) <= config_.clip    ? 0
                  : (error > 0) == (beyondClip_ > 0) ? beyondClip_ + (error > 0 ? 1 : -1)
                                                     : (error > 0 ? 1 : -1);
    if (std::abs(error) > config_.snap || std::abs(beyondClip_) >= config_.window) {
      // A discontinuity: the line moves by it, and the readings already kept move with it.
      y_ += error;
      for (int i = 0; i < count_; ++i) errors_[i] -= error;
      beyondClip_ = 0;
      return;
    }
    // The slope's gain goes with the square of the offset's, which keeps the loop's damping.
    const double boost = readings_ < config_.settleReadings
                             ? 1 + (config_.startBoost - 1) *
                                       (1 - static_cast<double>(readings_) / config_.settleReadings)
                             : 1.0;
    ++readings_;
    const double step = std::clamp(error, -config_.clip * boost, config_.clip * boost);
    const double gain = config_.gain * boost;
    y_ += gain * step;
    for (int i = 0; i < count_; ++i) errors_[i] -= gain * step;
    if (elapsed > 0) {
      const double limit = config_.nominalSlope * config_.maxSlopeError;
      slope_ = std::clamp(slope_ + config_.slopeGain * boost * boost * step / elapsed,
                          config_.nominalSlope - limit, config_.nominalSlope + limit);
    }
  }

  // Forgets the line: the next reading starts it afresh.
  void reset() noexcept {
    locked_ = false;
    slope_ = config_.nominalSlope;
    count_ = 0;
    next_ = 0;
  }

  // The line's y at x; meaningful once locked.
  double at(double x) const noexcept { return y_ + slope_ * (x - x_); }
  bool locked() const noexcept { return locked_; }
  // Readings taken since the line started.
  int readings() const noexcept { return locked_ ? readings_ : 0; }
  double slope() const noexcept { return slope_; }
  // Where the last reading lay.
  double lastX() const noexcept { return x_; }

 private:
  // The kept errors' value at the configured rank; the median for 0.5.
  double ranked() const noexcept {
    // An insertion sort: a few tens of numbers at most, no allocation.
    std::array<double, kMaxWindow> sorted{};
    for (int i = 0; i < count_; ++i) {
      int j = i;
      for (; j > 0 && sorted[j - 1] > errors_[i]; --j) sorted[j] = sorted[j - 1];
      sorted[j] = errors_[i];
    }
    const double quantile =
        (locked_ ? readings_ : 0) >= config_.medianReadings ? config_.quantile : 0.5;
    const double rank = quantile * (count_ - 1);
    const auto below = static_cast<int>(std::floor(rank));
    const int above = std::min(below + 1, count_ - 1);
    return sorted[below] + (rank - below) * (sorted[above] - sorted[below]);
  }

  Config config_;
  bool locked_ = false;
  double x_ = 0;
  double y_ = 0;
  double slope_;
  // The last readings' errors against the line now; before it starts, the first readings.
  std::array<double, kMaxWindow> errors_{};
  int next_ = 0;
  int count_ = 0;
  int readings_ = 0;  // since the line started
  // Readings in a row whose median error lay beyond the clip, signed by the side it lay on.
  int beyondClip_ = 0;
};

}  // namespace audio

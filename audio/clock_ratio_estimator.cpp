/*
 * Turns each block's stamp into an offset from the frames counted, condenses a quarter second of
 * offsets into one median point and refits a least-squares line as each point is added. The slope
 * is the rate difference, and clockTimeAt() reads places off the same line. Between points the fit
 * and the off-rate verdict stay as they were, however the stamps jitter.
 */
#include "audio/clock_ratio_estimator.h"

#include <algorithm>
#include <cmath>

namespace audio {

namespace {

// Standard errors the slope must lie beyond: far past anything jitter gives by chance.
constexpr double kSignificance = 5.0;

}  // namespace

void ClockRatioEstimator::addBlock(Frames frames, double stamp) {
  if (frames <= 0) return;
  if (pending_.empty()) pendingX_ = counted_;
  // At equal rates this stays constant; an input whose frames each last 1.0001 clock frames raises
  // it by 1.2 over the 12000 frames of a point.
  pending_.push_back(stamp - shift_ - static_cast<double>(counted_));
  counted_ += frames;
  if (counted_ - pendingX_ >= kPointFrames) addPoint();
}

void ClockRatioEstimator::addPoint() {
  const auto middle = pending_.begin() + static_cast<std::ptrdiff_t>(pending_.size() / 2);
  std::nth_element(pending_.begin(), middle, pending_.end());
  points_.push_back({static_cast<double>(pendingX_ + counted_) / 2.0, *middle});
  pending_.clear();
  while (!points_.empty() && points_.back().x - points_.front().x > kWindowFrames) {
    points_.pop_front();
  }
  fit();
}

void ClockRatioEstimator::fit() {
  const auto n = static_cast<double>(points_.size());
  // A line through two points leaves no residual, and the error below divides by n - 2, so scatter
  // can be judged only from three on.
  if (points_.size() < 3) return;
  double sx = 0.0, sy = 0.0;
  for (const Point& p : points_) {
    sx += p.x;
    sy += p.y;
  }
  meanX_ = sx / n;
  meanY_ = sy / n;
  double sxx = 0.0, sxy = 0.0;
  for (const Point& p : points_) {
    sxx += (p.x - meanX_) * (p.x - meanX_);
    sxy += (p.x - meanX_) * (p.y - meanY_);
  }
  if (sxx <= 0.0) return;
  slope_ = sxy / sxx;
  haveFit_ = true;
  double residuals = 0.0;
  for (const Point& p : points_) {
    const double r = p.y - meanY_ - slope_ * (p.x - meanX_);
    residuals += r * r;
  }
  const double slopeError = std::sqrt(residuals / (n - 2.0) / sxx);
  const double span = points_.back().x - points_.front().x;
  offRate_ = span >= static_cast<double>(kMinEvidenceFrames) &&
             std::abs(slope_) > std::max(kMinOffRatePpm * 1e-6, kSignificance * slopeError);
}

double ClockRatioEstimator::clockTimeAt(Frames inputFrame) const {
  const auto x = static_cast<double>(inputFrame);
  if (!haveFit_) return x + shift_ + (points_.empty() ? 0.0 : points_.back().y);
  return x + shift_ + meanY_ + slope_ * (x - meanX_);
}

}  // namespace audio

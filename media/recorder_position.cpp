/*
 * Seconds are scaled to milliseconds and handed to the one function that rounds and clamps, so
 * both conversions share its edge cases.
 */
#include "media/recorder_position.h"

#include <cmath>
#include <limits>

#include "media/whole_milliseconds.h"

namespace media {

std::int32_t roundRecorderPosition(double milliseconds) {
  // NaN would fail both range checks below and reach the cast, which is undefined for it.
  if (std::isnan(milliseconds)) return 0;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  const double rounded = nearestWholeMillisecond(milliseconds);
  if (rounded <= kMin) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= kMax) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

// 0.0625 s becomes 62.5 ms, a tie that goes to the even 62.
std::int32_t toRecorderPosition(double seconds) { return roundRecorderPosition(seconds * 1000.0); }

}  // namespace media

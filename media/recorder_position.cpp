#include "media/recorder_position.h"

#include <cfenv>
#include <cmath>
#include <limits>

namespace media {

std::int32_t roundRecorderPosition(double milliseconds) {
  if (std::isnan(milliseconds)) return 0;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  // nearbyint honours the rounding mode; round-to-nearest is ties-to-even.
  const int previousMode = std::fegetround();
  std::fesetround(FE_TONEAREST);
  const double rounded = std::nearbyint(milliseconds);
  std::fesetround(previousMode);
  if (rounded <= kMin) return std::numeric_limits<std::int32_t>::min();
  if (rounded >= kMax) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

std::int32_t toRecorderPosition(double seconds) { return roundRecorderPosition(seconds * 1000.0); }

}  // namespace media

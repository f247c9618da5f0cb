// The millisecond grid on which both components' positions come to rest: a position is rounded
// to the nearest whole millisecond, halves to the even one, so that rounding a position again,
// or one read back from the other component, leaves it where it is.
#pragma once

#include <cmath>

namespace media {

// The whole number of milliseconds nearest to `milliseconds`, halves to the even one; NaN and
// the infinities as they are. Independent of the floating-point rounding mode.
inline double nearestWholeMillisecond(double milliseconds) {
  const double below = std::floor(milliseconds);
  // Exact: taking its whole part from a double loses no bits.
  const double excess = milliseconds - below;
  const bool up = excess > 0.5 || (excess == 0.5 && std::fmod(below, 2.0) != 0.0);
  return up ? below + 1.0 : below;
}

}  // namespace media

/*
 * Pins down how times become whole milliseconds: first the 32-bit recorder position made from
 * seconds, then the double-valued rounding beneath it. Both tests walk a table of inputs and
 * expected results, so a new edge case is a new row.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "media/recorder_position.h"
#include "media/whole_milliseconds.h"

namespace media {
namespace {

struct SecondsCase {
  double seconds;
  std::int32_t milliseconds;
};

TEST(RecorderPosition, SecondsBecomeWholeMillisecondsHalvesToEven) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // 0.0625 s is 62.5 ms, a tie that goes to the even 62, while 0.1875 s is 187.5 ms and goes up to
  // 188. 1e9 s is 1e12 ms, too large for 32 bits, so it is held at kMax; NaN becomes 0.
  const SecondsCase cases[] = {
      {12.3456, 12346}, {0.0625, 62},      {0.1875, 188},       {0.0, 0},        {-0.0625, -62},
      {2.5e-3, 2},      {3.5e-3, 4},       {1e9, kMax},         {-1e9, kMin},    {NAN, 0},
      {INFINITY, kMax}, {-INFINITY, kMin}, {2147483.647, kMax}, {12.346, 12346},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toRecorderPosition(c.seconds), c.milliseconds) << c.seconds;
  }
  EXPECT_EQ(roundRecorderPosition(62.5), 62);
  EXPECT_EQ(roundRecorderPosition(63.5), 64);
  EXPECT_EQ(roundRecorderPosition(-1.5), -2);
}

// The grid both components rest on, also where adding a half and taking the floor goes wrong:
// just under a half, and odd numbers too large for a double to hold their halves.
TEST(WholeMilliseconds, NearestHalvesToEvenInAnyRoundingMode) {
  struct Case {
    double milliseconds;
    double nearest;
  };
  const Case cases[] = {
      {0.49999999999999994, 0.0},
      {0.5, 0.0},
      {1.5, 2.0},
      {2.5, 2.0},
      {2.5000000000000004, 3.0},
      {-0.5, 0.0},
      {-1.5, -2.0},
      {-2.7, -3.0},
      {4503599627370497.0, 4503599627370497.0},
      {1e300, 1e300},
      {INFINITY, INFINITY},
      {-INFINITY, -INFINITY},
  };
  for (const int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    // The rounding mode belongs to the thread and outlives the test, so it must be set back after
    // the loop. EXPECT rather than ASSERT keeps a failing row from returning before that.
    std::fesetround(mode);
    for (const Case& c : cases) {
      EXPECT_EQ(nearestWholeMillisecond(c.milliseconds), c.nearest)
          << c.milliseconds << " in rounding mode " << mode;
    }
  }
  std::fesetround(FE_TONEAREST);
  // NaN equals nothing, itself included, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(nearestWholeMillisecond(NAN)));
}

}  // namespace
}  // namespace media

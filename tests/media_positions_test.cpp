#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "media/recorder_position.h"

namespace media {
namespace {

struct SecondsCase {
  double seconds;
  std::int32_t milliseconds;
};

TEST(RecorderPosition, SecondsBecomeWholeMillisecondsHalvesToEven) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const SecondsCase cases[] = {
      {12.3456, 12346}, {0.0625, 62},    {0.1875, 188},  {0.0, 0},        {-0.0625, -62},
      {2.5e-3, 2},      {3.5e-3, 4},     {1e9, kMax},    {-1e9, kMin},    {NAN, 0},
      {INFINITY, kMax}, {-INFINITY, kMin}, {2147483.647, kMax}, {12.346, 12346},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toRecorderPosition(c.seconds), c.milliseconds) << c.seconds;
  }
  EXPECT_EQ(roundRecorderPosition(62.5), 62);
  EXPECT_EQ(roundRecorderPosition(63.5), 64);
  EXPECT_EQ(roundRecorderPosition(-1.5), -2);
}

}  // namespace
}  // namespace media

// Conversions between the two components' positions. The recorder counts whole milliseconds
// (32-bit); the player counts seconds. Rounding is to the nearest, halves to even
// (whole_milliseconds.h), and clamps to the 32-bit range instead of overflowing.
#pragma once

#include <cstdint>

namespace media {

// A recorder position read as a number (milliseconds), rounded to whole milliseconds.
std::int32_t roundRecorderPosition(double milliseconds);

// An accompaniment position (seconds) as a recorder start point (milliseconds).
std::int32_t toRecorderPosition(double seconds);

}  // namespace media

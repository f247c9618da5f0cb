// The engine clock as one thread publishes it and every thread reads it: a straight line from
// the system's monotonic time onto clock frames, crossing through a sequence lock. A line may
// not be followed past a given instant (its source has stopped answering), the clock never
// reads less than it has read before, and it can be halted where it stands, so that it carries
// on from the same value when a new line is published.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include "audio/frames.h"
#include "audio/seqlock.h"

namespace audio {

struct ClockLine {
  std::int64_t originNs = 0;  // a monotonic instant, in nanoseconds
  double atOrigin = 0;        // the clock there, in frames
  double slope = 0;           // frames a nanosecond; 0 while the clock stands still
  std::int64_t untilNs = std::numeric_limits<std::int64_t>::max();  // not followed beyond

  double at(std::int64_t ns) const noexcept {
    return atOrigin + slope * static_cast<double>(std::min(ns, untilNs) - originNs);
  }
};

class PublishedClock {
 public:
  // Any thread. The monotonic time that every line is drawn against, in nanoseconds.
  static std::int64_t monotonicNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Any thread. The clock now, in frames: never less than any value it returned before.
  ClockTime now() const noexcept { return keepMonotonic(lineNow()); }

  // The one publishing thread at a time (a session's, or the device's between sessions).
  void publish(const ClockLine& line) noexcept { line_.store(line); }

  // Any thread. Whether the line published has the clock advance: false once halted, and for a
  // line that stands by design.
  bool advancing() const noexcept { return line_.load().slope > 0; }
  // The publishing thread. Stops the clock at the value it reads now, or at `atLeast` if that
  // is later, and returns where it stands: there until the next publish().
  ClockTime halt(ClockTime atLeast = 0) noexcept {
    const ClockTime here = std::max(now(), atLeast);
    publish({.originNs = monotonicNs(), .atOrigin = static_cast<double>(here), .slope = 0});
    return here;
  }

 private:
  // The published line evaluated now, before the floor of earlier readings.
  ClockTime lineNow() const noexcept {
    return static_cast<ClockTime>(std::floor(line_.load().at(monotonicNs())));
  }
  ClockTime keepMonotonic(ClockTime time) const noexcept {
    ClockTime highest = highest_.load(std::memory_order_relaxed);
    while (time > highest &&
           !highest_.compare_exchange_weak(highest, time, std::memory_order_relaxed)) {
    }
    return std::max(time, highest);
  }

  SeqLock<ClockLine> line_;
  mutable std::atomic<ClockTime> highest_{0};
};

}  // namespace audio

// An accompaniment of clicks for the real-server tests, and where a take has them: the null
// sink loops what is played back to the default source, so a take aligned with the
// accompaniment holds each click where the accompaniment has it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "audio/frames.h"
#include "tests/support/real_server.h"

namespace test_support::clicks {

using audio::Frames;

inline constexpr Frames kClickSpacing = audio::kRate / 4;
inline constexpr Frames kFirstClick = audio::kRate / 20;
inline constexpr std::int16_t kClickPeak = 24000;

// A click every quarter second: a short burst whose first frame is its loudest.
inline std::vector<std::int16_t> clickTrack(Frames frames) {
  std::vector<std::int16_t> stereo(static_cast<size_t>(frames * 2), 0);
  for (Frames click = kFirstClick; click + 3 < frames; click += kClickSpacing) {
    const std::int16_t burst[] = {kClickPeak, -12000, 6000};
    for (Frames i = 0; i < 3; ++i) {
      stereo[2 * (click + i)] = burst[i];
      stereo[2 * (click + i) + 1] = burst[i];
    }
  }
  return stereo;
}

// Each click of a take from frame `from` on looked for within 50 ms of where the accompaniment
// has it, `lateBy` frames later (a take on a rig whose latency is left uncorrected): the worst
// distance from there in frames, and how many were found.
struct ClickErrors {
  Frames worst = 0;
  int located = 0;
  int missing = 0;
  int misplaced = 0;  // located more than a millisecond off
};

inline ClickErrors clickErrors(const std::vector<std::int16_t>& samples, bool everyClick,
                               Frames from = 0, Frames lateBy = 0) {
  constexpr Frames kSearch = 50 * audio::kFramesPerMillisecond;
  const auto length = static_cast<Frames>(samples.size());
  ClickErrors errors;
  for (Frames click = kFirstClick + lateBy; click + kSearch < length; click += kClickSpacing) {
    if (click < from) continue;
    Frames found = -1;
    int loudest = 0;
    for (Frames i = std::max<Frames>(0, click - kSearch); i < click + kSearch; ++i) {
      if (samples[i] > loudest) {
        loudest = samples[i];
        found = i;
      }
    }
    if (loudest <= kClickPeak / 2) {
      ++errors.missing;
      continue;
    }
    errors.worst = std::max(errors.worst, std::abs(found - click));
    if (std::abs(found - click) > audio::kFramesPerMillisecond) ++errors.misplaced;
    ++errors.located;
  }
  // A loaded machine may miss a deadline now and then: a click lost with it is lost audio, not
  // misplaced audio, and every click that was heard must be in its place.
  // How many may be lost is held only where no load runs, where losing a third means a fault.
  if (everyClick && !test_support::underLoad()) {
    EXPECT_LE(errors.missing, (errors.located + errors.missing) / 3) << "too many clicks lost";
  }
  return errors;
}

}  // namespace test_support::clicks

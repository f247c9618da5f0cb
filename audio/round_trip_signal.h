// What a round-trip measurement plays: a short linear chirp, three times, with silence around
// each, and where in the capture each one may come back. Played from clock time S, burst k is
// heard from S + burstStart(k); it is looked for in the capture stretch that begins kEarliest
// before that and ends kLatest after the burst's end, so a lag anywhere in [kEarliest, kLatest]
// is found and the stretches of two bursts never overlap. The capture before the first
// stretch holds no signal: it tells how loud the room is.
#pragma once

#include <vector>

#include "audio/frames.h"

namespace audio {

class RoundTripSignal {
 public:
  static constexpr int kBursts = 3;
  // One burst: 0.34 s, swept linearly from kLowHz to kHighHz. A flat spectrum over most of the
  // band gives a narrow correlation peak; the ends stay inside what any converter passes.
  static constexpr Frames kBurstFrames = 16384;
  static constexpr double kLowHz = 200.0;
  static constexpr double kHighHz = 16000.0;
  // Peak level: -12 dBFS, well clear of clipping and well above a quiet room.
  static constexpr double kAmplitude = 0.25;
  // Raised-cosine fades at both ends of a burst (5 ms), so no click spreads its energy.
  static constexpr Frames kFadeFrames = 5 * kFramesPerMillisecond;
  // The lags looked for, in frames: a server that over-reports by a quarter second, to one that
  // leaves three quarters unreported (a wireless headset, a Bluetooth guess far off).
  static constexpr Frames kEarliest = -250 * kFramesPerMillisecond;
  static constexpr Frames kLatest = 750 * kFramesPerMillisecond;
  // Silence before the first burst; the part of it no lag can reach is the room's noise.
  static constexpr Frames kLeadIn = 400 * kFramesPerMillisecond;
  static constexpr Frames kNoiseFrames = kLeadIn + kEarliest;
  // From one burst to the next: one burst and the whole range of lags.
  static constexpr Frames kPeriod = kBurstFrames + kLatest - kEarliest;
  // Frames played and captured in all, from the start.
  static constexpr Frames kLength = kLeadIn + kBursts * kPeriod;
  // The stretch of capture one burst is looked for in: kPeriod frames from windowStart(k).
  static constexpr Frames kWindowFrames = kPeriod;

  static constexpr Frames burstStart(int k) { return kLeadIn + k * kPeriod; }
  static constexpr Frames windowStart(int k) { return burstStart(k) + kEarliest; }

  // The burst at a fractional frame from its start; 0 outside it. Tests delay it by any
  // fraction of a frame with this.
  static double burstAt(double frame);

  RoundTripSignal();
  // The burst's kBurstFrames samples.
  const std::vector<float>& burst() const { return burst_; }
  // Frame `frame` of the whole signal, counted from its start; 0 outside the bursts.
  float at(Frames frame) const;

 private:
  std::vector<float> burst_;
};

}  // namespace audio

/*
 * Evaluates the chirp's formula once per whole frame in the constructor, so at() only looks up the
 * stored burst, repeating it every kPeriod frames after the lead-in.
 */
#include "audio/round_trip_signal.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace audio {

double RoundTripSignal::burstAt(double frame) {
  const auto length = static_cast<double>(kBurstFrames);
  if (frame < 0.0 || frame >= length) return 0.0;
  const double t = frame / static_cast<double>(kRate);
  const double duration = length / static_cast<double>(kRate);
  // Instantaneous frequency from kLowHz to kHighHz; the phase is its integral.
  const double sweep = (kHighHz - kLowHz) / duration;
  const double phase = 2.0 * std::numbers::pi * (kLowHz * t + 0.5 * sweep * t * t);
  const double fade = static_cast<double>(kFadeFrames);
  const double edge = std::min(frame, length - frame);
  // Gain by distance to the nearer end: 0 at the edge, 0.5 at half of `fade`, 1 from there on
  // inwards.
  const double envelope = edge >= fade ? 1.0 : 0.5 - 0.5 * std::cos(std::numbers::pi * edge / fade);
  return kAmplitude * envelope * std::sin(phase);
}

RoundTripSignal::RoundTripSignal() : burst_(static_cast<size_t>(kBurstFrames)) {
  for (Frames i = 0; i < kBurstFrames; ++i)
    burst_[static_cast<size_t>(i)] = static_cast<float>(burstAt(static_cast<double>(i)));
}

float RoundTripSignal::at(Frames frame) const {
  // Must precede the remainder: a negative one would pass the kBurstFrames test and index far
  // outside burst_.
  if (frame < kLeadIn || frame >= kLength) return 0.0f;
  const Frames offset = (frame - kLeadIn) % kPeriod;
  return offset < kBurstFrames ? burst_[static_cast<size_t>(offset)] : 0.0f;
}

}  // namespace audio

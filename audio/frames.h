// Typed sample counts and instants of the engine. Everything the engine measures is a whole
// number of frames at one rate, on one clock: the playback clock, by which the singer hears.
#pragma once

#include <cstdint>

namespace audio {

// A count of frames, or a frame index within a piece of audio.
using Frames = std::int64_t;

// An instant on the engine clock, in frames since the clock began.
using ClockTime = std::int64_t;

// The one rate of the engine, in frames a second.
inline constexpr Frames kRate = 48000;

// A millisecond of audio at kRate.
inline constexpr Frames kFramesPerMillisecond = kRate / 1000;

// Both streams are interleaved stereo. Capture stays stereo up to the recorder, which mixes it
// to mono itself, so a take's level does not depend on how a sound server would have mixed it.
inline constexpr int kPlaybackChannels = 2;
inline constexpr int kCaptureChannels = 2;

}  // namespace audio

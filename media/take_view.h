// What the player's face may know of the take: a read-only view that the window hands it, so
// the player never knows the recorder nor the recorder the player. The recorder implements it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "audio/frames.h"

namespace media {

// The take's frames as they were when it was taken: mono 16-bit at the engine rate. It never
// changes, so any thread reads it without a lock.
class TakeFrames {
 public:
  virtual ~TakeFrames() = default;
  // Any thread. Frames held.
  virtual audio::Frames size() const noexcept = 0;
  // Any thread, and the audio thread: no lock, no allocation. Copies `out.size()` frames from
  // `from` on; silence outside the take.
  virtual void read(audio::Frames from, std::span<std::int16_t> out) const noexcept = 0;
};

// The input as a meter shows it.
struct InputLevel {
  bool live = false;  // capture arrives (a take is open and its stream runs)
  float peak = 0.0f;  // the largest magnitude of either channel over the last kLevelFrames, 0..1
};

class TakeView {
 public:
  // One peak per this many frames of the take (10 ms), as the accompaniment's waveform has.
  static constexpr audio::Frames kPeakFrames = 480;
  // The stretch of input the level is the peak of (50 ms).
  static constexpr audio::Frames kLevelFrames = 50 * audio::kFramesPerMillisecond;

  virtual ~TakeView() = default;

  // Every member is for the UI thread.

  // Whether a take is open, and whether a pass is recording into it now (from a "Record" to the
  // "Stop" or "close" after it), whether or not audio reaches it yet.
  virtual bool takeOpen() const = 0;
  virtual bool takeRecording() const = 0;
  // The take's waveform: peaks[i] is the largest magnitude (0..1) of its frames from
  // i * kPeakFrames on, as many as cover the take, brought up to date with what was placed;
  // empty with no take open. Valid until the next call.
  virtual std::span<const float> takePeaks() const = 0;
  // Counts every change to takePeaks(): what a face drew at one count it need not draw again.
  virtual std::uint64_t takePeaksRevision() const = 0;
  // The input's level now.
  virtual InputLevel inputLevel() const = 0;
  // How many times the voice reached full scale while this take was recorded (a run of clipped
  // samples, or several closer together than a fifth of a second, count once).
  virtual int clipCount() const = 0;
  // The take's frames as they are now, for playing them back; null with no take open.
  virtual std::shared_ptr<const TakeFrames> takeFrames() const = 0;
};

}  // namespace media

// FFmpeg's resampler (libswresample) from the engine's rate to itself, for mono floats, with soft
// compensation: each block fed is stretched or squeezed by the rate it is given, so audio from an
// input whose crystal runs apart from the playback clock comes out on that clock.
#pragma once

#include <span>
#include <vector>

#include "audio/frames.h"
#include "media/ffmpeg_handles.h"

namespace media {

class DriftResampler {
 public:
  // Begins afresh, dropping whatever an earlier run still held. False when FFmpeg refuses; the
  // resampler then does not run.
  bool start();
  // Drops what is held without giving it out.
  void stop();
  bool running() const;
  // Frames fed that have not come out yet, in output frames.
  audio::Frames delay() const;
  // Feeds `count` frames at `rate` output frames per input frame (set in steps of 0.1 ppm) and
  // returns the frames that came out, valid until the next call. Only while running.
  std::span<const float> feed(const float* samples, int count, double rate);
  // Gives out every frame still held, valid until the next call, and stops.
  std::span<const float> drain();

 private:
  ResamplerPtr swr_;
  std::vector<float> out_;
};

}  // namespace media

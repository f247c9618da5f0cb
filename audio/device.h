// The engine's device: one playback stream, one capture stream and the clock they share.
//
// Rules of the two callbacks below (PlaybackRenderer::render, CaptureListener::captured). They
// run on the audio thread and must never allocate, lock a mutex that another thread may hold for
// long, do file or network I/O, log, or touch Qt. Block sizes vary from call to call. render
// writes every frame it is given. Neither callback may start, stop or close the device, or
// attach or detach a callback.
#pragma once

#include "audio/frames.h"

namespace audio {

// Fills the playback stream. Implemented by whatever plays (the accompaniment player).
class PlaybackRenderer {
 public:
  virtual ~PlaybackRenderer() = default;

  // Audio thread. Writes `frames` interleaved stereo frames to `out`; the first of them is heard
  // at clock time `heardAt` and the rest follow one a frame. After an xrun `heardAt` jumps
  // ahead: frames of the skipped time are never asked for.
  virtual void render(float* out, Frames frames, ClockTime heardAt) noexcept = 0;
};

// Receives the capture stream. Implemented by whatever records (the voice recorder).
class CaptureListener {
 public:
  virtual ~CaptureListener() = default;

  // Audio thread. `frames` mono frames; the first reached the input at clock time `inputTime`.
  // The stream's frames run on the input device's own crystal, so consecutive blocks need not
  // be exactly `frames` apart on the clock; a dropped block shows as a jump in `inputTime`.
  virtual void captured(const float* in, Frames frames, ClockTime inputTime) noexcept = 0;
};

class Device {
 public:
  virtual ~Device() = default;

  // UI thread. Attach (or, with nullptr, detach) the one renderer and the one listener. Returns
  // once the audio thread has stopped using the previous one, so it may then be destroyed.
  virtual void setRenderer(PlaybackRenderer* renderer) = 0;
  virtual void setCaptureListener(CaptureListener* listener) = 0;

  // Any thread. The instant being heard now, in frames on the playback clock.
  virtual ClockTime now() const noexcept = 0;

  // Any thread, in frames. Nothing to be heard at or after now() + outputDelay() has been
  // rendered yet, so what starts sounding there is heard exactly there; frames before it may
  // still be asked for. Both the player and the recorder anchor their time lines on
  // now() + outputDelay(), so it is kept steady rather than following every fill of the buffer.
  virtual Frames outputDelay() const noexcept = 0;

  // UI thread. Drops what was rendered but not yet heard (so a pause is heard at once). The
  // renderer is asked again for the dropped time, as far as the device can still play it.
  virtual void discardQueuedPlayback() = 0;
};

}  // namespace audio

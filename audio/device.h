// The engine's device: one playback stream, one capture stream and the clock they share.
//
// Rules of the two callbacks below (PlaybackRenderer::render, CaptureListener::captured). They
// run on the audio thread and must never allocate, lock a mutex that another thread may hold for
// long, do file or network I/O, log, or touch Qt. Block sizes vary from call to call. render
// writes every frame it is given. Neither callback may start, stop or close the device, or
// attach or detach a callback.
//
// The clock is the listener's: now() is the instant being heard. While no stream runs (nothing
// wanted, the server not yet reached, or lost) nothing is heard and the clock stands still; when
// the streams run again it carries on from the same value, so that the first frame then heard is
// heard at the instant the clock halted. Time lines anchored on the clock (the player's, the
// recorder's) therefore halt together and carry on together, with neither gap nor shift.
#pragma once

#include <compare>
#include <optional>
#include <string>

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

  // Audio thread. `frames` interleaved frames of kCaptureChannels channels; the first reached the
  // input at clock time `inputTime`. The stream's frames run on the input device's own crystal,
  // so consecutive blocks need not be exactly `frames` apart on the clock; a dropped block shows
  // as a jump in `inputTime`. Input times only grow: nothing captured while the clock stood
  // still is delivered, and audio lost with a sound server arrives as silence, up to the
  // instant the clock halted.
  virtual void captured(const float* in, Frames frames, ClockTime inputTime) noexcept = 0;
};

// Who needs the streams to run (see Device::setStreamsWanted).
enum class StreamUser { kPlayer, kRecorder, kMeasurement };
inline constexpr int kStreamUsers = 3;

// The output and the input the streams run on, by the sound server's own stable names, and the
// backend that speaks to them ("PipeWire", "PulseAudio"): what a latency correction belongs to.
// The backend counts, as each reports the devices' latency in its own way.
struct DevicePair {
  std::string server;
  std::string output;
  std::string input;

  bool known() const { return !output.empty() && !input.empty(); }
  auto operator<=>(const DevicePair&) const = default;
};

// The latency a device's server does not report, measured for each pair (see
// LatencyMeasurement) and applied by the device to every block it captures on that pair: its
// input times come that much earlier, so the recorder's time line shifts by it while the
// player's stays where it is.
class LatencyCalibration {
 public:
  virtual ~LatencyCalibration() = default;

  // Any thread but the audio thread. The pair the streams run on, else the one they last ran
  // on; not known() before any ran.
  virtual DevicePair pair() const = 0;
  // Any thread but the audio thread. The correction kept for `pair`, in frames: how much
  // earlier than its stamps say captured audio reached the input (negative where the server
  // reports more than there is); none where the pair was never measured.
  virtual std::optional<double> correction(const DevicePair& pair) const = 0;
  // UI thread. Keeps `frames` (or with none, forgets) as the correction of `pair`, from the
  // next captured block on if the streams run on it. Returns why it could not be kept for the
  // next runs of the program (in Chinese; it holds for this one all the same), else empty.
  virtual std::string setCorrection(const DevicePair& pair, std::optional<double> frames) = 0;

  // What the device shifts input times by for a correction: whole frames.
  static Frames appliedFrames(std::optional<double> correction) {
    return correction ? static_cast<Frames>(*correction + (*correction < 0 ? -0.5 : 0.5)) : 0;
  }
};

// What the device would have the singer know, shown on the player's face.
enum class DeviceNotice {
  kNone,
  kConnecting,       // the streams are wanted and the server is being reached
  kNoServer,         // no sound server answers; the device keeps trying
  kLost,             // the server went away mid-run; the device is reconnecting
  kNotAnswering,     // the server stopped answering mid-run (frozen); both time lines halted
  kAlignmentUnsure,  // this server cannot be relied on for exact alignment
};

class Device {
 public:
  virtual ~Device() = default;

  // UI thread. Attach (or, with nullptr, detach) the one renderer and the one listener. Returns
  // once the audio thread has stopped using the previous one, so it may then be destroyed.
  virtual void setRenderer(PlaybackRenderer* renderer) = 0;
  virtual void setCaptureListener(CaptureListener* listener) = 0;
  // UI thread. The renderer and the listener attached now, so whoever stands in front of them
  // for a while (a latency measurement) can hand them back; null where the device does not say.
  virtual PlaybackRenderer* renderer() const { return nullptr; }
  virtual CaptureListener* captureListener() const { return nullptr; }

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

  // UI thread. Whether `user` needs the streams: both run while anyone wants them, and none
  // runs (the microphone is not held, nothing wakes) once nobody has for a little while.
  virtual void setStreamsWanted(StreamUser user, bool wanted) {
    (void)user;
    (void)wanted;
  }

  // Any thread. What the singer should be told about the sound server now.
  virtual DeviceNotice notice() const noexcept { return DeviceNotice::kNone; }

  // The device's latency calibration; null where it has none (its stamps need no correction,
  // or it cannot tell its devices apart). A device that has one says its renderer and listener.
  virtual LatencyCalibration* latencyCalibration() { return nullptr; }
};

}  // namespace audio

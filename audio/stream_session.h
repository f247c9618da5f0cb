// One connection to a sound server with its playback and capture streams running, from opening
// until it is closed or the server goes away. The device (SoundServerDevice) opens one whenever
// the streams are wanted and none runs, and closes it when nobody has wanted them for a while or
// the server is lost; each backend (PipeWire, PulseAudio) provides one kind.
//
// A session places its streams on the device's clock: the first frame it plays is heard at the
// instant the clock reads when the session opens (the clock stands still until then), and from
// there it publishes the clock's line as the server reports it. The callbacks it calls are the
// device's own, fixed for the session's lifetime, so a session never swaps them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "audio/device.h"
#include "audio/published_clock.h"

namespace audio {

class StreamSession {
 public:
  // The device's supervising thread: closes both streams and the connection, and returns once
  // neither callback runs any more.
  virtual ~StreamSession() = default;

  // Any thread, in frames; the same meaning as Device::outputDelay, fixed for the session.
  virtual Frames outputDelay() const noexcept = 0;
  // UI thread; as Device::discardQueuedPlayback.
  virtual void discardQueuedPlayback() = 0;
  // Any thread. True once the server has gone away: the session has halted the clock, and
  // neither callback runs again.
  virtual bool lost() const noexcept = 0;
  // Any thread. False where this server is known not to report timing that holds alignment
  // within a millisecond; the singer is told.
  virtual bool alignmentAssured() const noexcept { return true; }
};

struct SessionContext {
  std::string applicationName;
  PublishedClock* clock = nullptr;  // published on from the session's own thread
  PlaybackRenderer* renderer = nullptr;
  CaptureListener* listener = nullptr;
  // Where the session stores its outputDelay before its clock first moves, so that no reading
  // of the clock running on this session is paired with the delay of none.
  std::atomic<Frames>* outputDelay = nullptr;
  // Called once, from the session's own thread, when the server goes away (after the clock was
  // halted). It only wakes the device; the session is closed from the device's thread.
  std::function<void()> onLost;
  // Called from the opening thread (the device's) before any capture reaches the listener,
  // with the devices the streams run on: the device applies their latency correction.
  std::function<void(const DevicePair& devices)> onDevices;
};

struct SessionResult {
  std::unique_ptr<StreamSession> session;  // null when this server could not be used
  // Why not, in Chinese with the library's own words; on success, the backend's name.
  std::string error;
};

using SessionOpener = SessionResult (*)(const SessionContext& context);

// The device's supervising thread. Both return within a few seconds whatever the server does.
SessionResult openPipeWireSession(const SessionContext& context);
SessionResult openPulseSession(const SessionContext& context);

}  // namespace audio

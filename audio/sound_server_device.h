// The device the program plays and records through: it opens a session on the desktop's sound
// server whenever the streams are wanted (native PipeWire where PipeWire can play and record,
// PulseAudio otherwise), closes it when nobody has wanted them for a little while, and reconnects
// by itself when the server goes away. The server that last ran a session is tried first until
// it goes away, so reopening after a pause asks nothing of the other. Across all of that the clock halts and carries on (see
// device.h), and captured audio lost with a server is delivered as silence, so a take keeps its
// time line through an outage.
//
// Opening returns at once: nothing waits on the server until the streams are wanted, and then
// only the device's own supervising thread does.
//
// Locks: the device's mutex is the innermost lock. Nothing holding it waits for a session (it
// reads only a session's atomics) or for another thread, so a session's thread may take it (to say the server was lost)
// while holding its own loop's lock, and the UI may wait for a session's loop lock (a discard)
// at any moment.
//
// The latency the server does not report is corrected here, in one place: the capture gate
// shifts every input time by the correction kept for the devices the session runs on, which the
// session names as it opens (SessionContext::onDevices), before its first captured block. So
// the recorder's time line moves by it and the player's, on the render side, does not.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/device.h"
#include "audio/latency_corrections.h"
#include "audio/published_clock.h"
#include "audio/stream_session.h"

namespace audio {

class SoundServerDevice final : public Device, private LatencyCalibration {
 public:
  // UI thread. `openers` are tried in order at each connection, the one that last opened a
  // session first; by default PipeWire, then PulseAudio. Latency corrections are read from
  // and kept in `correctionsFile` (see LatencyCorrections); without one, in memory only.
  explicit SoundServerDevice(std::string applicationName,
                             std::vector<SessionOpener> openers = {openPipeWireSession,
                                                                   openPulseSession},
                             std::filesystem::path correctionsFile = {});
  ~SoundServerDevice() override;
  SoundServerDevice(const SoundServerDevice&) = delete;
  SoundServerDevice& operator=(const SoundServerDevice&) = delete;

  void setRenderer(PlaybackRenderer* renderer) override;
  void setCaptureListener(CaptureListener* listener) override;
  PlaybackRenderer* renderer() const override { return renderer_.attached(); }
  CaptureListener* captureListener() const override { return gate_.attached(); }
  ClockTime now() const noexcept override { return clock_.now(); }
  // The running session's delay; while none runs, kDelayWhileStanding.
  Frames outputDelay() const noexcept override {
    return outputDelay_.load(std::memory_order_relaxed);
  }
  void discardQueuedPlayback() override;
  void setStreamsWanted(StreamUser user, bool wanted) override;
  DeviceNotice notice() const noexcept override { return notice_.load(std::memory_order_relaxed); }
  LatencyCalibration* latencyCalibration() override { return this; }

  // Any thread. Whether a session runs now.
  bool running() const noexcept { return running_.load(std::memory_order_acquire); }
  // Any thread. Waits until a session runs (true) or the timeout passes (false).
  bool waitUntilRunning(std::chrono::milliseconds timeout) const;
  // Any thread. Which backend the running session uses ("PipeWire", "PulseAudio"), or the
  // reason the last attempt failed, in Chinese.
  std::string status() const;

  // How long the streams keep running after nobody wants them: a pause and a resume within it
  // are heard at once, while an idle window holds no stream for long.
  static constexpr std::chrono::seconds kLinger{3};
  // How often a server that does not answer is tried again while the streams are wanted.
  static constexpr std::chrono::milliseconds kRetryInterval{500};
  // A running session whose clock has not moved for this long has a server that stopped
  // answering (a frozen server: SIGSTOP, a swapped-out machine; its clock line is no longer
  // followed, or a layer in front of it reports a position that stands). It is treated as lost,
  // so both time lines halt there and carry on from there once it answers, rather than jumping
  // ahead by the time it stood. Long enough that a loaded machine's late cycle is no freeze.
  static constexpr std::chrono::milliseconds kStandingGrace{500};
  // How often a running session's clock is looked at for that.
  static constexpr std::chrono::milliseconds kAnswerCheckInterval{100};
  // The delay while no session runs: none. Nothing has been rendered then, so a time line
  // anchored where the clock stands is heard from the next session's first frame on, and a
  // click on a closed device is heard as soon as the streams open rather than a whole buffer
  // later. A session stores its own delay here before its clock moves, and it goes back to this
  // only once the clock has halted. A command given while a session opens may still find the
  // start of its time already rendered; it is then heard from where the clock has got to,
  // still in its place, since both components anchor on the same instant.
  static constexpr Frames kDelayWhileStanding = 0;

 private:
  // Forwards to whichever renderer or listener is attached, so a session never needs to know
  // when they change. Swapping waits only for a callback already under way (microseconds).
  class RendererSlot final : public PlaybackRenderer {
   public:
    void render(float* out, Frames frames, ClockTime heardAt) noexcept override;
    void attach(PlaybackRenderer* renderer);
    PlaybackRenderer* attached() const { return renderer_.load(); }

   private:
    std::atomic<PlaybackRenderer*> renderer_{nullptr};
    std::atomic<bool> inUse_{false};
  };
  // Passes captured audio on from the instant the clock carried on (nothing captured while it
  // stood still), and fills what a lost session never delivered with silence. Input times come
  // in shifted by the latency correction, earlier by `shift` frames, and everything here is
  // in those times; a shift made larger drops what it moves back over, as any overlap.
  class CaptureGate final : public CaptureListener {
   public:
    void captured(const float* in, Frames frames, ClockTime inputTime) noexcept override;
    void attach(CaptureListener* listener);
    CaptureListener* attached() const { return listener_.load(); }
    // Any thread; from the next block on.
    void setShift(Frames frames) noexcept { shift_.store(frames, std::memory_order_relaxed); }
    // Between sessions only. From here on, only audio from `instant` on passes.
    void resumeAt(ClockTime instant) noexcept;
    // Between sessions only. Delivers silence from the end of the last block up to `instant`.
    void fillSilenceUntil(ClockTime instant) noexcept;
    // Between sessions only. Just after the last frame passed on; -1 before any.
    ClockTime deliveredEnd() const noexcept { return deliveredEnd_; }

   private:
    void deliver(const float* in, Frames frames, ClockTime inputTime) noexcept;
    std::atomic<CaptureListener*> listener_{nullptr};
    std::atomic<bool> inUse_{false};
    std::atomic<Frames> shift_{0};
    ClockTime floor_ = 0;          // audio thread, or between sessions
    ClockTime deliveredEnd_ = -1;  // just after the last frame passed on; -1 before any
  };

  // LatencyCalibration.
  DevicePair pair() const override;
  std::optional<double> correction(const DevicePair& pair) const override;
  std::string setCorrection(const DevicePair& pair, std::optional<double> frames) override;
  // The supervisor, from a session that opens (SessionContext::onDevices), without the mutex.
  void sessionRunsOn(const DevicePair& pair);

  void supervise();
  // The supervisor, without the mutex. Tries the remembered opener, then the others in order.
  SessionResult openSession(const SessionContext& context);
  // The supervisor. Whether the running session's clock has stood still for the grace.
  bool stoppedAnswering();
  void closeSession(std::unique_lock<std::mutex>& lock);
  bool wanted() const {
    return std::find(wantedBy_, wantedBy_ + kStreamUsers, true) != wantedBy_ + kStreamUsers;
  }

  const std::string applicationName_;
  const std::vector<SessionOpener> openers_;
  PublishedClock clock_;
  RendererSlot renderer_;
  CaptureGate gate_;
  std::atomic<Frames> outputDelay_{kDelayWhileStanding};
  std::atomic<DeviceNotice> notice_{DeviceNotice::kNone};
  std::atomic<bool> running_{false};

  mutable std::mutex mutex_;  // guards everything below; never held while a session opens
  mutable std::condition_variable changed_;
  std::unique_ptr<StreamSession> session_;
  bool wantedBy_[kStreamUsers] = {};
  std::chrono::steady_clock::time_point unwantedSince_;
  // Calls into session_ under way without the mutex; the session is closed only once none is.
  int callsIntoSession_ = 0;
  bool quit_ = false;
  std::string status_;
  LatencyCorrections corrections_;
  DevicePair pair_;         // the running session's devices, else the last one's
  DevicePair openingPair_;  // those a session opening (or the running one) named last
  // The supervisor's own: the opener that ran the last session, until that server goes away.
  static constexpr std::size_t kNoChoice = static_cast<std::size_t>(-1);
  std::size_t chosen_ = kNoChoice;
  // The supervisor's own: the server that ran stopped answering; until it answers again (or
  // shows it is gone by refusing at once) only it is asked, so a layer in front of it (a
  // pipewire-pulse that answers while PipeWire stands) does not take its place.
  bool awaitingFrozenServer_ = false;
  // The supervisor's own: the running session's clock when last seen to move, and when.
  ClockTime lastSeenClock_ = 0;
  std::chrono::steady_clock::time_point clockLastMoved_;
  std::thread supervisor_;
};

}  // namespace audio

// The PulseAudio session's clock, estimated from the timing replies of its two streams. The
// session asks the server for timing on a timer, stamps each request and reply on the monotonic
// clock, and hands each reply here as plain figures (TimingReply); from them this keeps the line
// the device's clock runs on and the mapping of captured frames onto that clock. No server, no
// lock, no allocation: the session calls it on its loop's thread, and a test can drive it from a
// table of replies.
//
// The playback line. Every frame written to the playback stream has an index, counted from the
// stream's start, and frame i is heard at clock time origin + i. A reply says which index was
// being heard when the server measured: the read index less what the sink still holds. The line
// starts only from readings of a stream that runs (before the server plays a new stream its
// index stands still, for a second and more where the sink idled with a long latency), and a
// line tracker follows the heard index against monotonic time through the readings it keeps.
//
// The capture line. A capture reply says which record-stream frame was reaching the input when it
// was measured (for a monitor, the sink's latency comes off, so the input is where the sink is
// heard); the playback line says what the clock read then. A second tracker follows clock time
// against record-stream frame. A hole in the stream advances the frame count, and data the
// server dropped shows as a change of the line that every later reading agrees on, taken whole.
// PulseAudio hands a monitor's frames on only once the sink can no longer rewrite them, and
// keeps what it holds back out of its figures: a reading of a monitor is late by that (none
// while the sink renders in whole blocks, up to a block's worth for seconds when a busy
// machine makes it render in pieces), never early. So the monitor's line follows the readings'
// upper edge, not their median.
//
// A reply that took long to come back (a busy machine, a late thread on either side) is not
// believed, however plausible it looks: its figures were measured somewhere within the round
// trip, and the round trip bounds how stale they can be.
//
// pipewire-pulse reports no device latency at all (the sink's and source's are 0 in every
// reply), and its indices are those of the last graph cycle while the reply is stamped when it
// is sent. The streams are still placed as well as those figures allow: the quantum is learnt
// from the steps of the read index, a reading stands on average half a quantum after its cycle,
// and the sink plays a quantum after it read.
#pragma once

#include <cstdint>

#include "audio/frames.h"
#include "audio/published_clock.h"
#include "audio/pulse_line_tracker.h"

namespace audio {

// One timing reply of one stream, as the session read it.
struct TimingReply {
  std::int64_t askedNs = 0;    // monotonic: when the request was sent
  std::int64_t repliedNs = 0;  // monotonic: when the reply came back
  // The server's own stamp on the monotonic clock, or -1 where its clock is not the system's.
  std::int64_t serverNs = -1;
  bool indexValid = true;  // the library vouches for the index
  // Playback: the read index; capture: the write index (holes included). In frames.
  Frames index = 0;
  std::uint64_t sinkUsec = 0;    // what the sink still holds
  std::uint64_t sourceUsec = 0;  // what the source still holds (capture)
};

class PulseClockEstimate {
 public:
  // Readings each line takes after its start before it counts as settled: opening waits for it,
  // and capture is stamped only from then on, so the first stamps follow each other frame for
  // frame rather than the line's first corrections.
  static constexpr int kSettledReadings = 40;
  // Readings over which a line's start boost fades; once past it a line needs readings only to
  // follow a crystal's slow wander and to see a loss.
  static constexpr int kSettleReadings = 100;
  // Timing requests, in microseconds: until both lines have settled, every 3.1 ms, so the clock
  // starts within the first few milliseconds the server plays and opening is short; then every
  // 50 ms, often enough that the replies quick enough to be believed still come several times a
  // second on a busy machine; once past the start boost, every 200 ms (each request wakes the
  // server and us twice), still more than two replies within the longest the clock runs on
  // unanswered. 3.1 ms is prime to the usual graph cycles (a power of two from 64 frames), so
  // readings of pipewire-pulse, whose indices step once a cycle, fall at every phase of one.
  static constexpr std::int64_t kStartIntervalUsec = 3100;
  static constexpr std::int64_t kIntervalUsec = 50'000;
  static constexpr std::int64_t kSettledIntervalUsec = 200'000;
  // A reply that took longer than this to come back is not believed, in nanoseconds. An idle
  // machine answers within a fifth of it.
  static constexpr std::int64_t kMaxRoundTripNs = 1'000'000;
  // Longest the clock runs on past the last playback reply (the server stopped answering), in
  // nanoseconds.
  static constexpr std::int64_t kMaxExtrapolationNs = 500'000'000;

  struct Setup {
    std::int64_t openedNs = 0;  // monotonic: the playback line's x counts from here
    ClockTime origin = 0;       // where playback stream index 0 is heard
    bool onPipeWire = false;    // the server is pipewire-pulse
    bool captureIsMonitor = false;  // the capture stream hears the playback stream's sink
  };

  PulseClockEstimate() : PulseClockEstimate(Setup{}) {}
  explicit PulseClockEstimate(const Setup& setup);

  // Feeding replies. True from a capture reply when capture has just settled: what waited for
  // the line can be stamped now.
  void playbackReplied(const TimingReply& reply) noexcept;
  bool captureReplied(const TimingReply& reply) noexcept;

  // The playback line has started: line() can be published.
  bool running() const noexcept { return playbackLine_.locked(); }
  // The clock's line as the readings so far give it, followed no further than
  // kMaxExtrapolationNs past the last playback reply. Only while running().
  ClockLine line() const noexcept;
  bool playbackSettled() const noexcept {
    return playbackLine_.readings() >= kSettledReadings;
  }
  // Captured frames are stamped from here on.
  bool captureSettled() const noexcept { return captureLine_.readings() >= kSettledReadings; }
  // Both lines settled: the session may return from opening.
  bool settled() const noexcept { return playbackSettled() && captureSettled(); }
  // The clock time at which record-stream frame `index` reached the input. Only once
  // captureSettled().
  ClockTime inputTime(Frames index) const noexcept;
  // How long to wait before asking for timing again, in microseconds.
  std::int64_t timingIntervalUsec() const noexcept;

  // pipewire-pulse: the frames a graph cycle runs, as learnt; 0 elsewhere or not yet.
  Frames quantum() const noexcept { return quantum_; }

  // The monotonic instant a reply's figures stand for: the server's own stamp where it lies
  // within the round trip, else the round trip's midpoint.
  static std::int64_t measuredAt(const TimingReply& reply) noexcept;

 private:
  double sinceOpened(std::int64_t ns) const noexcept {
    return static_cast<double>(ns - setup_.openedNs);
  }

  Setup setup_;
  bool playbackRunning_ = false;
  Frames lastReadIndex_ = -1;  // the playback read index in the last reading, frames
  // pipewire-pulse: frames a graph cycle, learnt as the common divisor of the read index's
  // steps, and how many steps it was learnt from.
  Frames quantum_ = 0;
  int quantumSteps_ = 0;
  std::int64_t lastReplyNs_ = 0;  // when the server last answered a playback request
  // Heard stream index against nanoseconds since openedNs.
  LineTracker playbackLine_;
  // Clock time against record-stream frame.
  LineTracker captureLine_;
};

}  // namespace audio

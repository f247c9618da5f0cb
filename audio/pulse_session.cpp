// The PulseAudio session. One threaded main loop carries two connections to the server, one
// for the playback stream and one for the capture stream: a server may hold back recorded
// audio for a connection that already has a request of ours waiting (pipewire-pulse does), so
// capture must never share a connection with playback's requests. Every callback runs on the
// loop's thread with its lock held.
//
// The clock. Every frame written to the playback stream has an index, counted from the
// stream's start, and the server's timing replies say which index is being heard: the read
// index less what the sink still holds. The stream starts with a short silence, and the first
// frame after it is heard at the clock's value when the session opened; the first frame written
// is heard at the origin, that silence earlier, so a frame at stream index i is heard at clock
// time origin + i: we keep the write index ourselves, in clock time, and hand it to the renderer as
// heardAt. Nothing may shift that mapping. Prebuffering is off, so an underrun never stops the
// clock; the server plays silence and drops data that arrives too late, and we skip our write
// index ahead so the renderer is not asked for time that has passed. Dropping queued audio
// flushes the stream and writes the next block at an absolute index, so the mapping holds
// there too.
//
// We ask for timing ourselves, on a timer, and stamp each request and reply on the monotonic
// clock. The reply's figures were measured somewhere between the two, so a reply that took long
// to come back (a busy machine, a late thread on either side) is not believed, however
// plausible it looks: the round trip bounds how stale a reading can be. The line starts only
// from readings of a stream that runs (the first replies come before the server plays it, with
// an index that stands still), and a line tracker follows the heard index against monotonic
// time through the readings it keeps, with a slope held within what a sink's clock can do (see
// the lines' steering below). The line is published into the device's clock.
//
// The capture side maps the record stream onto the same clock. A capture timing reply says
// which record-stream frame was reaching the input when it was measured (for a monitor, the
// sink's latency comes off, so the input is where the sink is heard); the playback line says
// what the clock read then. A second line tracker follows clock time against record-stream
// frame, so a different crystal on the input is followed too. A hole in the stream advances
// the frame count, and data the server dropped shows as a change of the line that every later
// reading agrees on, taken whole: lost audio is a jump in inputTime, not shifted audio.
//
// pipewire-pulse reports no device latency at all (the sink's and source's are 0 in every
// reply), and its indices are those of the last graph cycle while the reply is stamped when it
// is sent. The streams are still placed as well as those figures allow (the quantum is learnt
// from the steps of the read index; a reading stands on average half a quantum after its
// cycle, and the sink plays a quantum after it read), which holds a null sink's loopback to
// about a millisecond. But what a real device adds is unknown to us, so on such a server the
// session says that alignment is not assured; the native PipeWire session knows it exactly.
#include "audio/pulse_session.h"

#include <pulse/pulseaudio.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "audio/pulse_line_tracker.h"

namespace audio {
namespace {

// Silence the playback stream starts with, before the frame heard at the instant the clock
// stood at. A sink mixes a new stream into what it has already rendered ahead (about its
// latency, 20 ms here), and that first stretch reaches neither the sink's monitor intact nor,
// when the stream's first write comes late, the listener whole; the first frame that counts
// may be the first of an accompaniment and of a take. The clock stands still meanwhile.
constexpr Frames kStartSilence = 30 * kFramesPerMillisecond;
// How long opening may wait for the server in all, in microseconds.
constexpr pa_usec_t kOpenTimeoutUsec = 5 * PA_USEC_PER_SEC;
// Real-time priority the loop's thread asks for: low, under a sound server's own (PulseAudio
// takes 5 by default, PipeWire 88), so it never delays the server it waits on.
constexpr int kLoopThreadPriority = 4;
// Requested playback buffer (the whole latency, since the server adjusts the sink to it) and
// capture fragment. The sink runs at the smallest latency any of its streams or its monitor's
// asks for, and wakes, renders and hands its monitor a block several times per latency; what
// the sink renders comes to us in as many pieces. So the two are chosen together: 80 ms
// becomes about 20 ms in the sink and 60 ms in our stream (the server asks for a quarter of it
// at a time), and a fragment of 40 ms keeps the monitor from pulling the sink lower. At half
// of each, the server and we woke about twice as often, for a start on running streams heard
// some 50 ms sooner; a start on a closed device is heard as soon as the streams open either
// way, and a pause or a position set within the sink's latency, as both flush what the stream
// holds.
constexpr pa_usec_t kPlaybackLatencyUsec = 80 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kCaptureFragmentUsec = 40 * PA_USEC_PER_MSEC;
// Capture the server may hold for us before it drops, in frames.
constexpr Frames kCaptureQueueFrames = 2 * kRate;
// A block whose heardAt is closer to now than this is too late to be heard: skip ahead.
constexpr Frames kLateMargin = 1 * kFramesPerMillisecond;
// Where the first block after a discard goes, ahead of now: far enough for the write to reach
// the server in time, near enough that a pause is heard almost at once.
constexpr Frames kRewriteMargin = 3 * kFramesPerMillisecond;
// Headroom of outputDelay over the largest distance the stream runs at.
constexpr Frames kDelayHeadroom = 4 * kFramesPerMillisecond;
// How often each stream's timing is asked for: often enough that the replies quick enough to
// be believed still come several times a second on a busy machine; and until both streams are
// on the clock, far more often, so the clock starts within the first few milliseconds the
// server plays, well inside what was written ahead before it started.
constexpr pa_usec_t kTimingIntervalUsec = 50 * PA_USEC_PER_MSEC;
// Once a line has settled its slope (kSettleReadings), it needs readings only to follow a
// crystal's slow wander and to see a loss; each request wakes the server and us twice, so they
// come at a quarter of the pace: 5 a second on each stream, still more than two replies within
// the longest the clock runs on unanswered (kMaxExtrapolationNs).
constexpr pa_usec_t kSettledTimingIntervalUsec = 200 * PA_USEC_PER_MSEC;
// The start interval is prime to the usual graph cycles (a power of two from 64 frames), so
// readings of pipewire-pulse, whose indices step once a cycle, fall at every phase of one.
constexpr pa_usec_t kStartTimingIntervalUsec = 3100;
// Readings a line takes after its start before it counts as settled: opening waits for it,
// and capture is stamped only from then on, so the first stamps follow each other frame for
// frame rather than the line's first corrections.
constexpr int kSettledReadings = 40;
// Readings over which a line's start boost fades: a slope is learnt over seconds of readings,
// not over the first tenth of a second of quick ones, and the first readings, taken while the
// sink is still changing its latency to ours, may be a little off.
constexpr int kSettleReadings = 100;
// A reply that took longer than this to come back is not believed, in nanoseconds: the figures
// in it may be that stale. An idle machine answers within a fifth of it.
constexpr std::int64_t kMaxRoundTripNs = 1'000'000;
// Longest time the clock runs on past the last timing reply (the server stopped answering), in
// nanoseconds.
constexpr std::int64_t kMaxExtrapolationNs = 500'000'000;
// The capture readings of PulseAudio's monitor stray from the truth by 1-4 ms for tens of
// milliseconds at a time (a dozen quick readings in a row), most of all in the first second of
// a stream. Its line starts from the median of many readings and keeps a median over more, so
// such an excursion neither starts it off the mark nor steers it; and it steers only a little
// harder at the start, as a monitor's slope is known and another input's is learnt over seconds.
// pipewire-pulse (a quantum known) keeps the short window: its index falls behind and catches up
// for real, and the stamps must follow that within a few readings.
constexpr int kCaptureWindow = 31;
constexpr int kCaptureStartReadings = 21;
constexpr double kCaptureStartBoost = 3;
// On pipewire-pulse: steps of the read index the quantum is learnt from before the line starts.
constexpr int kQuantumSteps = 3;

constexpr std::size_t kPlaybackFrameBytes = kPlaybackChannels * sizeof(float);
constexpr std::size_t kCaptureFrameBytes = kCaptureChannels * sizeof(float);
// Capture left waiting in the server before the capture line has settled, in bytes: far more
// than opening takes to settle it, well inside what the server holds for us.
constexpr size_t kHeldBeforeStampingBytes = kCaptureQueueFrames / 2 * kCaptureFrameBytes;

Frames usecToFrames(pa_usec_t usec) { return static_cast<Frames>(usec * kRate / PA_USEC_PER_SEC); }

std::int64_t wallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string serverError(const char* what, int code) {
  return std::string(what) + "：" + pa_strerror(code);
}

void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

// One owner type for each PulseAudio handle the session holds. A stream and a connection are
// released with the loop's lock held, their callbacks taken away first so that none runs on a
// session being destroyed; the loop is stopped, which joins its thread, before it is freed.
struct ReleaseStream {
  void operator()(pa_stream* stream) const noexcept {
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
};
struct ReleaseContext {
  void operator()(pa_context* context) const noexcept {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
};
struct StopAndFreeLoop {
  void operator()(pa_threaded_mainloop* loop) const noexcept {
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }
};
using StreamPtr = std::unique_ptr<pa_stream, ReleaseStream>;
using ContextPtr = std::unique_ptr<pa_context, ReleaseContext>;
using LoopPtr = std::unique_ptr<pa_threaded_mainloop, StopAndFreeLoop>;

// The lines' steering. The playback line follows the sink against the system's clock: a sound
// card's crystal is within a few hundred ppm, but a null sink rounds each block's duration down
// to whole microseconds and runs up to about 0.1 % fast at the short blocks another client's
// low latency brings (PipeWire's null sink does not: on pipewire-pulse, whose readings are
// far noisier, the slope is held to what a crystal can do). The capture line follows the input
// against the sink: on one crystal (a monitor) its slope is exactly one, and another device's is
// within a few hundred ppm. Readings on pipewire-pulse lie anywhere within a quantum; only a median
// error past half of one steers at full strength, and only one well past a whole one is a
// discontinuity.
LineTracker::Config playbackLineConfig(Frames quantum) {
  return {.nominalSlope = kRate / 1e9,
          .maxSlopeError = quantum > 0 ? 3e-4 : 2e-3,
          .snap = std::max(5.0 * kFramesPerMillisecond, 1.5 * static_cast<double>(quantum)),
          .clip = std::max(1.0 * kFramesPerMillisecond, 0.5 * static_cast<double>(quantum)),
          .startBoost = 8,
          .settleReadings = kSettleReadings};
}
LineTracker::Config captureLineConfig(Frames quantum, bool monitor) {
  return {.nominalSlope = 1.0,
          .maxSlopeError = monitor ? 0.0 : 3e-4,
          .snap = std::max(8.0 * kFramesPerMillisecond, 1.5 * static_cast<double>(quantum)),
          .clip = std::max(0.5 * kFramesPerMillisecond, 0.5 * static_cast<double>(quantum)),
          .startBoost = quantum > 0 ? 8 : kCaptureStartBoost,
          .settleReadings = kSettleReadings,
          .window = quantum > 0 ? 7 : kCaptureWindow,
          .startReadings = quantum > 0 ? 3 : kCaptureStartReadings};
}

class PulseSession final : public StreamSession {
 public:
  explicit PulseSession(const SessionContext& context) : context_(context) {}
  ~PulseSession() override;
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  // The device's thread. Returns an empty text on success, else why not, in Chinese.
  std::string open();

  Frames outputDelay() const noexcept override {
    return outputDelay_.load(std::memory_order_relaxed);
  }
  void discardQueuedPlayback() override;
  bool lost() const noexcept override { return lost_.load(std::memory_order_acquire); }
  bool alignmentAssured() const noexcept override { return !onPipeWire_; }

 private:
  // One connection with its one stream.
  struct Connection {
    ContextPtr context;
    StreamPtr stream;
    std::int64_t askedNs = 0;  // when the pending timing request was sent
    bool pending = false;      // a timing request awaits its reply
  };

  // Waits on the loop (lock held) until `done` holds or opening's deadline passes.
  template <typename Done>
  bool waitFor(Done&& done);
  bool await(pa_operation* operation);
  std::string connect(Connection& connection);
  std::string openStreams();
  bool failed() const;

  // Loop thread, from here on.
  void stateChanged() noexcept;
  void serverLost() noexcept;
  void write(size_t bytes) noexcept;
  void read() noexcept;
  void askForTiming(Connection& connection) noexcept;
  void timingReplied(pa_stream* stream) noexcept;
  void playbackTimingReplied(const pa_timing_info& timing, std::int64_t at) noexcept;
  void captureTimingReplied(const pa_timing_info& timing, std::int64_t at) noexcept;
  void publishLine() noexcept;
  // The monotonic instant a reply's figures stand for, in nanoseconds: the server's own stamp
  // where it lies within the round trip, else the round trip's midpoint.
  static std::int64_t measuredAt(const pa_timing_info& timing, std::int64_t askedNs,
                                 std::int64_t repliedNs) noexcept;

  const SessionContext context_;
  LoopPtr loop_;
  Connection playback_;
  Connection capture_;
  pa_time_event* timingTimer_ = nullptr;
  pa_usec_t openDeadline_ = 0;  // pa_rtclock time at which opening gives up
  bool timedOut_ = false;
  bool onPipeWire_ = false;
  // The capture stream hears the playback stream's sink: both run on one crystal.
  bool captureIsMonitor_ = false;
  pa_usec_t sinkLatency_ = 0;  // the sink's configured latency, as opening found it
  // Opening is over: from here a lost server is told to the device.
  bool armed_ = false;
  bool published_ = false;
  // Stream index 0 is heard at origin_, kStartSilence before the clock's value when the
  // session opened (startsAt_), where the first frame rendered is heard.
  ClockTime origin_ = 0;
  ClockTime startsAt_ = 0;
  const std::int64_t openedNs_ = PublishedClock::monotonicNs();  // the line's x counts from here

  // Loop thread (under the lock).
  std::vector<float> renderBuffer_;
  ClockTime writeIndex_ = 0;  // heardAt of the next frame written
  bool discardPending_ = false;
  Frames captureIndex_ = 0;  // record-stream frames read so far, holes included
  bool playbackRunning_ = false;
  Frames lastReadIndex_ = -1;  // the playback read index in the last reply, frames
  // pipewire-pulse: frames a graph cycle, learnt as the common divisor of the read index's
  // steps, and how many steps it was learnt from.
  Frames quantum_ = 0;
  int quantumSteps_ = 0;
  std::int64_t lastReplyNs_ = 0;  // when the server last answered a playback request
  // Heard stream index against nanoseconds since openedNs_.
  LineTracker playbackLine_{playbackLineConfig(0)};
  // Clock time against record-stream frame.
  LineTracker captureLine_{captureLineConfig(0, false)};

  std::atomic<bool> lost_{false};
  std::atomic<Frames> outputDelay_{0};
};

template <typename Done>
bool PulseSession::waitFor(Done&& done) {
  timedOut_ = false;
  const auto onTimeout = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* session = static_cast<PulseSession*>(self);
    session->timedOut_ = true;
    signalLoop(session->loop_.get());
  };
  pa_time_event* timer =
      pa_context_rttime_new(playback_.context.get(), openDeadline_, onTimeout, this);
  while (!done() && !timedOut_) pa_threaded_mainloop_wait(loop_.get());
  pa_threaded_mainloop_get_api(loop_.get())->time_free(timer);
  return done();
}

bool PulseSession::await(pa_operation* operation) {
  if (operation == nullptr) return false;
  const bool finished =
      waitFor([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return finished;
}

bool PulseSession::failed() const {
  // Not yet connected is not failed: only a connection or stream that ended is.
  for (const Connection* c : {&playback_, &capture_}) {
    if (c->context != nullptr) {
      const pa_context_state_t state = pa_context_get_state(c->context.get());
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) return true;
    }
    if (c->stream != nullptr) {
      const pa_stream_state_t state = pa_stream_get_state(c->stream.get());
      if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) return true;
    }
  }
  return false;
}

std::string PulseSession::connect(Connection& connection) {
  connection.context.reset(
      pa_context_new(pa_threaded_mainloop_get_api(loop_.get()), context_.applicationName.c_str()));
  if (connection.context == nullptr) return serverError("无法连接声音服务器", PA_ERR_INTERNAL);
  pa_context_set_state_callback(
      connection.context.get(),
      [](pa_context*, void* self) { static_cast<PulseSession*>(self)->stateChanged(); }, this);
  if (pa_context_connect(connection.context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return serverError("无法连接声音服务器", pa_context_errno(connection.context.get()));
  }
  return {};
}

std::string PulseSession::open() {
  constexpr const char* kNoServer = "无法连接声音服务器";
  startsAt_ = context_.clock->now();
  origin_ = startsAt_ - kStartSilence;
  writeIndex_ = origin_;
  loop_.reset(pa_threaded_mainloop_new());
  if (loop_ == nullptr) return serverError(kNoServer, PA_ERR_INTERNAL);
  if (pa_threaded_mainloop_start(loop_.get()) < 0) return serverError(kNoServer, PA_ERR_INTERNAL);
  pa_threaded_mainloop_lock(loop_.get());
  // The loop's thread renders and captures: on a busy machine a late turn is an underrun and a
  // timing reply read late. It asks for real-time priority, below the server's own; where the
  // system does not grant it, it runs as before.
  pa_mainloop_api_once(
      pa_threaded_mainloop_get_api(loop_.get()),
      [](pa_mainloop_api*, void*) {
        const sched_param priority{.sched_priority = kLoopThreadPriority};
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
      },
      nullptr);
  openDeadline_ = pa_rtclock_now() + kOpenTimeoutUsec;
  std::string error = connect(playback_);
  if (error.empty()) error = connect(capture_);
  if (error.empty()) {
    const auto settled = [this] {
      for (const Connection* c : {&playback_, &capture_}) {
        const pa_context_state_t state = pa_context_get_state(c->context.get());
        if (state != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state)) return false;
      }
      return true;
    };
    if (!waitFor(settled)) {
      error = serverError(kNoServer, PA_ERR_TIMEOUT);
    } else {
      for (const Connection* c : {&playback_, &capture_}) {
        if (error.empty() && pa_context_get_state(c->context.get()) != PA_CONTEXT_READY)
          error = serverError(kNoServer, pa_context_errno(c->context.get()));
      }
    }
  }
  if (error.empty()) error = openStreams();
  if (error.empty() && failed())
    error = serverError("声音服务器已断开", PA_ERR_CONNECTIONTERMINATED);
  if (error.empty()) {
    armed_ = true;
  } else if (published_) {
    // The clock ran on our line for a moment; it stands still again until the next session.
    context_.clock->halt();
    published_ = false;
  }
  pa_threaded_mainloop_unlock(loop_.get());
  return error;
}

std::string PulseSession::openStreams() {
  // Which server this is: pipewire-pulse names itself "PulseAudio (on PipeWire ...)".
  await(pa_context_get_server_info(
      playback_.context.get(),
      [](pa_context*, const pa_server_info* info, void* self) {
        auto* session = static_cast<PulseSession*>(self);
        if (info != nullptr && info->server_name != nullptr)
          session->onPipeWire_ = std::strstr(info->server_name, "PipeWire") != nullptr;
        signalLoop(session->loop_.get());
      },
      this));

  const pa_sample_spec playbackSpec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(kRate),
                                    kPlaybackChannels};
  const pa_sample_spec captureSpec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(kRate),
                                   kCaptureChannels};
  // Both stereo: a mono microphone is copied to both channels by the server, and a stereo one
  // reaches the recorder unmixed, which averages it itself.
  pa_channel_map stereo;
  pa_channel_map_init_stereo(&stereo);
  playback_.stream.reset(pa_stream_new(playback_.context.get(), "伴奏", &playbackSpec, &stereo));
  if (playback_.stream == nullptr) {
    return serverError("无法打开放音流", pa_context_errno(playback_.context.get()));
  }
  capture_.stream.reset(pa_stream_new(capture_.context.get(), "人声", &captureSpec, &stereo));
  if (capture_.stream == nullptr) {
    return serverError("无法打开录音流", pa_context_errno(capture_.context.get()));
  }
  for (pa_stream* s : {playback_.stream.get(), capture_.stream.get()}) {
    pa_stream_set_state_callback(
        s, [](pa_stream*, void* self) { static_cast<PulseSession*>(self)->stateChanged(); }, this);
  }
  pa_stream_set_write_callback(
      playback_.stream.get(),
      [](pa_stream*, size_t bytes, void* self) { static_cast<PulseSession*>(self)->write(bytes); },
      this);
  pa_stream_set_read_callback(
      capture_.stream.get(),
      [](pa_stream*, size_t, void* self) { static_cast<PulseSession*>(self)->read(); }, this);
  // Requests rarely exceed a few tens of milliseconds; a larger one is written in pieces.
  renderBuffer_.assign(static_cast<size_t>(kRate / 10 * kPlaybackChannels), 0.0f);
  outputDelay_.store(usecToFrames(kPlaybackLatencyUsec) + kDelayHeadroom);

  // No automatic timing updates and no interpolation: the clock reads our own requests' replies.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
  const auto unset = static_cast<std::uint32_t>(-1);
  pa_buffer_attr playbackAttr{
      .maxlength = unset,
      .tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kPlaybackLatencyUsec, &playbackSpec)),
      .prebuf = 0,  // never wait for a fill: the clock runs through an underrun
      .minreq = unset,
      .fragsize = unset};
  pa_buffer_attr captureAttr{
      .maxlength = static_cast<std::uint32_t>(kCaptureQueueFrames * kCaptureFrameBytes),
      .tlength = unset,
      .prebuf = unset,
      .minreq = unset,
      .fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kCaptureFragmentUsec, &captureSpec))};

  // Null device names: the desktop's default sink and source, whatever the user chose. Capture
  // runs before anything is played: a monitor hands on what the sink renders as it renders it,
  // and the first frames played may be the first of a take.
  const auto ready = [this](Connection& c, const char* failure) -> std::string {
    const auto settled = [&c] {
      const pa_stream_state_t state = pa_stream_get_state(c.stream.get());
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (!waitFor(settled)) return serverError(failure, PA_ERR_TIMEOUT);
    if (pa_stream_get_state(c.stream.get()) != PA_STREAM_READY)
      return serverError(failure, pa_context_errno(c.context.get()));
    return {};
  };
  if (pa_stream_connect_record(capture_.stream.get(), nullptr, &captureAttr, flags) < 0) {
    return serverError("无法打开录音流", pa_context_errno(capture_.context.get()));
  }
  if (std::string error = ready(capture_, "无法打开录音流"); !error.empty()) return error;
  if (pa_stream_connect_playback(playback_.stream.get(), nullptr, &playbackAttr, flags, nullptr,
                                 nullptr) < 0) {
    return serverError("无法打开放音流", pa_context_errno(playback_.context.get()));
  }
  if (std::string error = ready(playback_, "无法打开放音流"); !error.empty()) return error;

  // The distance from now to the next heardAt is what the stream holds plus what the sink
  // holds: at most the granted tlength plus the sink's configured latency. outputDelay is
  // that sum with headroom, fixed, so time lines anchored on it stay put.
  await(pa_context_get_sink_info_by_index(
      playback_.context.get(), pa_stream_get_device_index(playback_.stream.get()),
      [](pa_context*, const pa_sink_info* info, int, void* self) {
        auto* session = static_cast<PulseSession*>(self);
        if (info != nullptr) session->sinkLatency_ = info->configured_latency;
        signalLoop(session->loop_.get());
      },
      this));
  await(pa_context_get_source_info_by_index(
      capture_.context.get(), pa_stream_get_device_index(capture_.stream.get()),
      [](pa_context*, const pa_source_info* info, int, void* self) {
        auto* session = static_cast<PulseSession*>(self);
        if (info != nullptr) {
          session->captureIsMonitor_ =
              info->monitor_of_sink == pa_stream_get_device_index(session->playback_.stream.get());
        }
        signalLoop(session->loop_.get());
      },
      this));
  const pa_usec_t sinkLatency = sinkLatency_ > 0 ? sinkLatency_ : kPlaybackLatencyUsec;
  // The devices whose latency correction applies, before any capture passes on (its stamps
  // start with the timing below).
  if (context_.onDevices) {
    const char* sink = pa_stream_get_device_name(playback_.stream.get());
    const char* source = pa_stream_get_device_name(capture_.stream.get());
    context_.onDevices(
        {.server = kPulseBackendName, .output = sink ? sink : "", .input = source ? source : ""});
  }
  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(playback_.stream.get());
  const Frames grantedTlength = static_cast<Frames>(granted->tlength / kPlaybackFrameBytes);
  outputDelay_.store(grantedTlength + usecToFrames(sinkLatency) + kDelayHeadroom);
  // The clock stands still until the timing below starts the line.
  if (context_.outputDelay != nullptr) context_.outputDelay->store(outputDelay_.load());

  // Timing from here on, on a timer of our own.
  timingTimer_ = pa_context_rttime_new(
      playback_.context.get(), pa_rtclock_now(),
      [](pa_mainloop_api*, pa_time_event* timer, const struct timeval*, void* self) {
        auto* session = static_cast<PulseSession*>(self);
        session->askForTiming(session->playback_);
        session->askForTiming(session->capture_);
        const int readings =
            std::min(session->playbackLine_.readings(), session->captureLine_.readings());
        const pa_usec_t interval = readings >= kSettleReadings    ? kSettledTimingIntervalUsec
                                   : readings >= kSettledReadings ? kTimingIntervalUsec
                                                                  : kStartTimingIntervalUsec;
        pa_context_rttime_restart(session->playback_.context.get(), timer,
                                  pa_rtclock_now() + interval);
      },
      this);

  // A sink that idled with a long latency may hold a new stream back until that has played
  // out, its clock standing still. Return once both streams are on the clock, so both run
  // true from the first call; a server that takes too long is not an error, only a late start.
  waitFor([this] {
    return (playbackLine_.readings() >= kSettledReadings &&
            captureLine_.readings() >= kSettledReadings) ||
           failed();
  });
  return {};
}

PulseSession::~PulseSession() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_.get());
  if (timingTimer_ != nullptr) pa_threaded_mainloop_get_api(loop_.get())->time_free(timingTimer_);
  for (Connection* c : {&playback_, &capture_}) {
    c->stream.reset();
    c->context.reset();
  }
  pa_threaded_mainloop_unlock(loop_.get());
  loop_.reset();
}

void PulseSession::discardQueuedPlayback() {
  pa_threaded_mainloop_lock(loop_.get());
  if (!lost() && pa_stream_get_state(playback_.stream.get()) == PA_STREAM_READY) {
    if (pa_operation* op = pa_stream_flush(playback_.stream.get(), nullptr, nullptr)) {
      pa_operation_unref(op);
    }
    // The flush moves the server's write index back to where it last read, and it asks for
    // data at once; the next block says explicitly where it goes, so heardAt stays the truth.
    discardPending_ = true;
  }
  pa_threaded_mainloop_unlock(loop_.get());
}

void PulseSession::stateChanged() noexcept {
  if (failed()) serverLost();
  signalLoop(loop_.get());
}

void PulseSession::serverLost() noexcept {
  if (lost()) return;
  lost_.store(true, std::memory_order_release);
  // Opening halts the clock itself if it fails; from then on the device is told.
  if (!armed_) return;
  context_.clock->halt();
  if (context_.onLost) context_.onLost();
}

std::int64_t PulseSession::measuredAt(const pa_timing_info& timing, std::int64_t askedNs,
                                      std::int64_t repliedNs) noexcept {
  if (timing.synchronized_clocks) {
    // Replies are stamped on the system's wall clock; the line runs on the monotonic one.
    const std::int64_t stampNs =
        (std::int64_t{timing.timestamp.tv_sec} * 1'000'000 + timing.timestamp.tv_usec) * 1000 -
        (wallClockNs() - PublishedClock::monotonicNs());
    // The stamp has a microsecond's resolution.
    if (stampNs >= askedNs - 1000 && stampNs <= repliedNs + 1000) return stampNs;
  }
  return askedNs + (repliedNs - askedNs) / 2;
}

void PulseSession::askForTiming(Connection& connection) noexcept {
  if (lost() || connection.pending) return;
  pa_operation* op = pa_stream_update_timing_info(
      connection.stream.get(),
      [](pa_stream* stream, int success, void* self) {
        auto* session = static_cast<PulseSession*>(self);
        Connection& c =
            stream == session->playback_.stream.get() ? session->playback_ : session->capture_;
        c.pending = false;
        if (success) session->timingReplied(stream);
      },
      this);
  if (op == nullptr) return;
  connection.askedNs = PublishedClock::monotonicNs();
  connection.pending = true;
  pa_operation_unref(op);
}

void PulseSession::timingReplied(pa_stream* stream) noexcept {
  const std::int64_t repliedNs = PublishedClock::monotonicNs();
  if (lost()) return;
  const pa_timing_info* timing = pa_stream_get_timing_info(stream);
  if (timing == nullptr) return;
  const Connection& c = stream == playback_.stream.get() ? playback_ : capture_;
  const bool quick = repliedNs - c.askedNs <= kMaxRoundTripNs;
  const std::int64_t at = measuredAt(*timing, c.askedNs, repliedNs);
  if (stream == playback_.stream.get()) {
    lastReplyNs_ = repliedNs;
    if (quick) playbackTimingReplied(*timing, at);
    if (playbackLine_.locked()) publishLine();
  } else if (quick) {
    captureTimingReplied(*timing, at);
  }
  if (!armed_) signalLoop(loop_.get());  // opening may be waiting for the lines
}

void PulseSession::playbackTimingReplied(const pa_timing_info& timing, std::int64_t at) noexcept {
  if (timing.read_index_corrupt) return;
  const Frames readIndex = timing.read_index / static_cast<std::int64_t>(kPlaybackFrameBytes);
  if (!playbackRunning_) {
    // Before the server plays the stream its index stands still (a sink that idled may hold a
    // new stream back for a second and more, until what it rendered ahead has played out); the
    // line starts from the first reading whose index has moved. pipewire-pulse moves it a
    // quantum at a time: the line starts there once the quantum is known.
    const Frames step = lastReadIndex_ >= 0 ? readIndex - lastReadIndex_ : 0;
    lastReadIndex_ = readIndex;
    if (step <= 0) return;
    if (onPipeWire_) {
      quantum_ = std::gcd(quantum_, step);
      if (++quantumSteps_ < kQuantumSteps) return;
    }
    playbackRunning_ = true;
    playbackLine_ = LineTracker(playbackLineConfig(quantum_));
    captureLine_ = LineTracker(captureLineConfig(quantum_, captureIsMonitor_));
  }
  // The frame being heard when the server measured: what it had read less what the sink still
  // held. pipewire-pulse reports the index of the last graph cycle, on average half a quantum
  // before the reply's stamp, and the sink plays a quantum after it was read.
  const double heard = static_cast<double>(readIndex - usecToFrames(timing.sink_usec)) -
                       0.5 * static_cast<double>(quantum_);
  playbackLine_.observe(static_cast<double>(at - openedNs_), heard);
}

void PulseSession::captureTimingReplied(const pa_timing_info& timing, std::int64_t at) noexcept {
  if (timing.write_index_corrupt || !playbackLine_.locked()) return;
  // The record-stream frame reaching the input when the server measured: what its queue had
  // taken plus what the source device still held. For a monitor the sink's latency comes off,
  // so the input is where the monitored sink is heard.
  // On pipewire-pulse the index is the last graph cycle's, on average half a quantum old.
  const double reaching =
      static_cast<double>(timing.write_index / static_cast<std::int64_t>(kCaptureFrameBytes) +
                          usecToFrames(timing.source_usec) - usecToFrames(timing.sink_usec)) +
      0.5 * static_cast<double>(quantum_);
  const bool stamping = captureLine_.readings() >= kSettledReadings;
  captureLine_.observe(reaching, static_cast<double>(origin_) +
                                     playbackLine_.at(static_cast<double>(at - openedNs_)));
  // What waited in the server's queue for the line goes out now.
  if (!stamping && captureLine_.readings() >= kSettledReadings) read();
}

void PulseSession::publishLine() noexcept {
  const double x = playbackLine_.lastX();
  const auto originNs = openedNs_ + static_cast<std::int64_t>(x);
  context_.clock->publish({.originNs = originNs,
                           .atOrigin = static_cast<double>(origin_) +
                                       playbackLine_.at(static_cast<double>(originNs - openedNs_)),
                           .slope = playbackLine_.slope(),
                           .untilNs = lastReplyNs_ + kMaxExtrapolationNs});
  published_ = true;
}

void PulseSession::write(size_t bytes) noexcept {
  if (lost()) return;
  const ClockTime heardNow = context_.clock->now();
  const Frames delay = outputDelay_.load(std::memory_order_relaxed);
  ClockTime next = writeIndex_;
  pa_seek_mode_t seek = PA_SEEK_RELATIVE;
  if (discardPending_) {
    next = heardNow + kRewriteMargin;
    seek = PA_SEEK_ABSOLUTE;
  } else if (playbackLine_.readings() >= kSettledReadings && writeIndex_ < heardNow + kLateMargin) {
    // An underrun: what we would write now is already past. Start afresh a full delay ahead,
    // as at the beginning.
    next = heardNow + delay - kDelayHeadroom;
  }
  // Never run further ahead than outputDelay promises.
  Frames frames =
      std::min<Frames>(static_cast<Frames>(bytes / kPlaybackFrameBytes), heardNow + delay - next);
  if (frames <= 0) return;
  std::int64_t seekBytes = (seek == PA_SEEK_ABSOLUTE ? next - origin_ : next - writeIndex_) *
                           static_cast<std::int64_t>(kPlaybackFrameBytes);
  discardPending_ = false;
  writeIndex_ = next;
  while (frames > 0) {
    const Frames n =
        std::min<Frames>(frames, static_cast<Frames>(renderBuffer_.size() / kPlaybackChannels));
    float* out = renderBuffer_.data();
    // Before the instant the clock stood at, the stream's opening silence.
    const Frames silent = std::clamp<Frames>(startsAt_ - writeIndex_, 0, n);
    std::fill_n(out, silent * kPlaybackChannels, 0.0f);
    if (context_.renderer != nullptr) {
      context_.renderer->render(out + silent * kPlaybackChannels, n - silent, writeIndex_ + silent);
    } else {
      std::fill_n(out, n * kPlaybackChannels, 0.0f);
    }
    if (pa_stream_write(playback_.stream.get(), out, static_cast<size_t>(n) * kPlaybackFrameBytes,
                        nullptr, seekBytes, seek) < 0) {
      return;
    }
    seekBytes = 0;
    seek = PA_SEEK_RELATIVE;
    writeIndex_ += n;
    frames -= n;
  }
}

void PulseSession::read() noexcept {
  // What the input takes is left in the server's queue until the capture line has settled, and
  // then passed on with its stamps, so the frames heard from the clock's first instant on are
  // captured too: they may be the first of a take, and they come before the timing replies show
  // the playback running. Meanwhile only the oldest part is let go, so the queue never
  // overflows, which would lose count of the frames; the device drops what lies before the
  // clock's start.
  const bool stamping = captureLine_.readings() >= kSettledReadings;
  for (;;) {
    if (lost()) return;
    if (!stamping) {
      const size_t waiting = pa_stream_readable_size(capture_.stream.get());
      if (waiting == static_cast<size_t>(-1) || waiting <= kHeldBeforeStampingBytes) return;
    }
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(capture_.stream.get(), &data, &bytes) < 0 || bytes == 0) return;
    const Frames frames = static_cast<Frames>(bytes / kCaptureFrameBytes);
    // A hole (no data, a size) is time the stream lost: skipping it makes the next stamp jump.
    if (data != nullptr && context_.listener != nullptr && stamping) {
      const auto inputTime =
          static_cast<ClockTime>(std::llround(captureLine_.at(static_cast<double>(captureIndex_))));
      context_.listener->captured(static_cast<const float*>(data), frames, inputTime);
    }
    captureIndex_ += frames;
    pa_stream_drop(capture_.stream.get());
  }
}

}  // namespace

SessionResult openPulseSession(const SessionContext& context) {
  auto session = std::make_unique<PulseSession>(context);
  std::string error = session->open();
  if (!error.empty()) return {nullptr, std::move(error)};
  return {std::move(session), kPulseBackendName};
}

}  // namespace audio

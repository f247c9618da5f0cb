// The PulseAudio session. One threaded main loop carries two connections to the server, one
// for the playback stream and one for the capture stream: a server may hold back recorded
// audio for a connection that already has a request of ours waiting (pipewire-pulse does), so
// capture must never share a connection with playback's requests. Every callback runs on the
// loop's thread with its lock held. Every part of the SessionContext is the device's own and
// is always given.
//
// The clock. Every frame written to the playback stream has an index, counted from the
// stream's start, and the server's timing replies say which index is being heard. The stream
// starts with a short silence, and the first frame after it is heard at the clock's value when
// the session opened; the first frame written is heard at the origin, that silence earlier, so a
// frame at stream index i is heard at clock time origin + i: we keep the write index ourselves,
// in clock time, and hand it to the renderer as heardAt. Nothing may shift that mapping.
// Prebuffering is off, so an underrun never stops the clock; the server plays silence and drops
// data that arrives too late, and we skip our write index ahead so the renderer is not asked for
// time that has passed. Dropping queued audio flushes the stream and writes the next block at an
// absolute index, so the mapping holds there too.
//
// We ask for timing ourselves, on a timer, stamp each request and reply on the monotonic clock,
// and hand the figures to the clock estimate (pulse_clock_estimate.h), which keeps the line the
// device's clock runs on and the mapping of captured frames onto it. The line is published into
// the device's clock after each playback reply.
//
// pipewire-pulse reports no device latency at all, so what a real device adds is unknown to us:
// on such a server the session says that alignment is not assured; the native PipeWire session
// knows it exactly.
#include "audio/pulse_session.h"

#include <pulse/pulseaudio.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/pulse_clock_estimate.h"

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
// Capture the server may hold for us before it drops, in frames: within what a server lets one
// stream queue (PulseAudio: 4 MiB, 10 s of ours).
constexpr Frames kCaptureQueueFrames = 8 * kRate;
// A block whose heardAt is closer to now than this is too late to be heard: skip ahead.
constexpr Frames kLateMargin = 1 * kFramesPerMillisecond;
// Where the first block after a discard goes, ahead of now: far enough for the write to reach
// the server in time, near enough that a pause is heard almost at once.
constexpr Frames kRewriteMargin = 3 * kFramesPerMillisecond;
// Headroom of outputDelay over the largest distance the stream runs at.
constexpr Frames kDelayHeadroom = 4 * kFramesPerMillisecond;
constexpr std::size_t kPlaybackFrameBytes = kPlaybackChannels * sizeof(float);
constexpr std::size_t kCaptureFrameBytes = kCaptureChannels * sizeof(float);
// Capture left waiting in the server before the capture line has settled, in bytes. The clock
// may run meanwhile, and what is captured then may be the start of a take. Settling takes a
// fifth of a second on an idle machine, but on one so busy that most replies come back too late
// to be believed, seconds: all of that is kept, well inside what the server holds for us.
constexpr size_t kHeldBeforeStampingBytes = 6 * kRate * kCaptureFrameBytes;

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
    pa_stream_set_moved_callback(stream, nullptr, nullptr);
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
  void moved() noexcept;
  void write(size_t bytes) noexcept;
  void read() noexcept;
  // Passes a captured block on, the part of it on the right side of the last device change.
  void deliver(const float* data, Frames frames, Frames index, bool beforeChange) noexcept;
  void askForTiming(Connection& connection) noexcept;
  void timingReplied(pa_stream* stream) noexcept;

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
  const std::int64_t openedNs_ = PublishedClock::monotonicNs();

  // Loop thread (under the lock).
  std::vector<float> renderBuffer_;
  ClockTime writeIndex_ = 0;  // heardAt of the next frame written
  bool discardPending_ = false;
  bool rewritePending_ = false;  // the next block goes at writeIndex_, its absolute index
  Frames captureIndex_ = 0;  // record-stream frames read so far, holes included
  // Replaced once opening knows the server and the source, before any timing is asked for, and
  // again when a stream moves to another device.
  PulseClockEstimate estimate_;
  // The estimate before the last device change, for the frames the old source took
  // (record-stream frames before changedIndex_), and the instant the clock halted there:
  // frames the old source took are passed on up to it, the new source's from it on.
  PulseClockEstimate previous_;
  Frames changedIndex_ = 0;
  ClockTime changedAt_ = 0;
  std::int64_t changedNs_ = 0;  // replies to requests sent before this describe the old device
  ClockTime capturedEnd_ = 0;   // just after the last captured frame passed on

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
    pa_stream_set_moved_callback(
        s, [](pa_stream*, void* self) { static_cast<PulseSession*>(self)->moved(); }, this);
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
  context_.outputDelay->store(outputDelay_.load());

  // Timing from here on, on a timer of our own.
  estimate_ = PulseClockEstimate({.openedNs = openedNs_,
                                  .origin = origin_,
                                  .onPipeWire = onPipeWire_,
                                  .captureIsMonitor = captureIsMonitor_});
  timingTimer_ = pa_context_rttime_new(
      playback_.context.get(), pa_rtclock_now(),
      [](pa_mainloop_api*, pa_time_event* timer, const struct timeval*, void* self) {
        auto* session = static_cast<PulseSession*>(self);
        session->askForTiming(session->playback_);
        session->askForTiming(session->capture_);
        pa_context_rttime_restart(
            session->playback_.context.get(), timer,
            pa_rtclock_now() + static_cast<pa_usec_t>(session->estimate_.timingIntervalUsec()));
      },
      this);

  // A sink that idled with a long latency may hold a new stream back until that has played
  // out, its clock standing still. Return once both streams are on the clock, so both run
  // true from the first call; a server that takes too long is not an error, only a late start.
  waitFor([this] { return estimate_.settled() || failed(); });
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
  // Here, at once: the device closes the session before it halts the clock itself, and the
  // line runs on meanwhile, past the last frame heard.
  context_.clock->halt();
  context_.onLost();
}

void PulseSession::moved() noexcept {
  if (lost() || !armed_) return;
  // Another device (the singer chose one, or the one in use went away): its latency is its own,
  // and what the old one still held is never heard. Both time lines halt here, as at a loss,
  // and carry on where the new device is first heard, on lines learnt afresh from its replies.
  // The clock halts no earlier than the end of the capture passed on, as at a loss.
  changedAt_ = context_.clock->halt(capturedEnd_);
  changedNs_ = PublishedClock::monotonicNs();
  // Both streams move, one callback each: the frames the old source took are those before the
  // first, stamped by the lines from before it.
  if (estimate_.captureSettled()) {
    const size_t waiting = pa_stream_readable_size(capture_.stream.get());
    changedIndex_ = captureIndex_ + (waiting == static_cast<size_t>(-1)
                                         ? 0
                                         : static_cast<Frames>(waiting / kCaptureFrameBytes));
    previous_ = estimate_;
  }
  // What was written for the old device goes; the next frames written are the stream's opening
  // silence again, then the frame heard at the halt. Their stream indices go on from ours.
  if (pa_operation* op = pa_stream_flush(playback_.stream.get(), nullptr, nullptr)) {
    pa_operation_unref(op);
  }
  const Frames nextIndex = writeIndex_ - origin_;
  startsAt_ = changedAt_;
  writeIndex_ = changedAt_ - kStartSilence;
  origin_ = writeIndex_ - nextIndex;
  rewritePending_ = true;
  estimate_ = PulseClockEstimate({.openedNs = openedNs_,
                                  .origin = origin_,
                                  .onPipeWire = onPipeWire_,
                                  .captureIsMonitor = captureIsMonitor_});
  playback_.pending = capture_.pending = false;
  pa_context_rttime_restart(playback_.context.get(), timingTimer_, pa_rtclock_now());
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
  const bool playback = stream == playback_.stream.get();
  TimingReply reply{.askedNs = (playback ? playback_ : capture_).askedNs, .repliedNs = repliedNs};
  if (reply.askedNs < changedNs_) return;
  if (timing->synchronized_clocks) {
    // Replies are stamped on the system's wall clock; the line runs on the monotonic one.
    reply.serverNs =
        (std::int64_t{timing->timestamp.tv_sec} * 1'000'000 + timing->timestamp.tv_usec) * 1000 -
        (wallClockNs() - PublishedClock::monotonicNs());
  }
  reply.sinkUsec = timing->sink_usec;
  reply.sourceUsec = timing->source_usec;
  if (playback) {
    reply.indexValid = timing->read_index_corrupt == 0;
    reply.index = timing->read_index / static_cast<std::int64_t>(kPlaybackFrameBytes);
    estimate_.playbackReplied(reply);
    if (estimate_.running()) {
      context_.clock->publish(estimate_.line());
      published_ = true;
    }
  } else {
    reply.indexValid = timing->write_index_corrupt == 0;
    reply.index = timing->write_index / static_cast<std::int64_t>(kCaptureFrameBytes);
    // What waited in the server's queue for the line goes out now.
    if (estimate_.captureReplied(reply)) read();
  }
  if (!armed_) signalLoop(loop_.get());  // opening may be waiting for the lines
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
  } else if (rewritePending_) {
    seek = PA_SEEK_ABSOLUTE;
  } else if (estimate_.playbackSettled() && writeIndex_ < heardNow + kLateMargin) {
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
  rewritePending_ = false;
  writeIndex_ = next;
  while (frames > 0) {
    const Frames n =
        std::min<Frames>(frames, static_cast<Frames>(renderBuffer_.size() / kPlaybackChannels));
    float* out = renderBuffer_.data();
    // Before the instant the clock stood at, the stream's opening silence.
    const Frames silent = std::clamp<Frames>(startsAt_ - writeIndex_, 0, n);
    std::fill_n(out, silent * kPlaybackChannels, 0.0f);
    context_.renderer->render(out + silent * kPlaybackChannels, n - silent, writeIndex_ + silent);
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
  for (;;) {
    if (lost()) return;
    const bool beforeChange = captureIndex_ < changedIndex_;
    const bool stamping = beforeChange || estimate_.captureSettled();
    if (!stamping) {
      const size_t waiting = pa_stream_readable_size(capture_.stream.get());
      if (waiting == static_cast<size_t>(-1) || waiting <= kHeldBeforeStampingBytes) return;
    }
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(capture_.stream.get(), &data, &bytes) < 0 || bytes == 0) return;
    const Frames frames = static_cast<Frames>(bytes / kCaptureFrameBytes);
    // A hole (no data, a size) is time the stream lost: skipping it makes the next stamp jump.
    if (data != nullptr && stamping) {
      deliver(static_cast<const float*>(data), frames, captureIndex_, beforeChange);
    }
    captureIndex_ += frames;
    pa_stream_drop(capture_.stream.get());
  }
}

void PulseSession::deliver(const float* data, Frames frames, Frames index,
                           bool beforeChange) noexcept {
  const PulseClockEstimate& estimate = beforeChange ? previous_ : estimate_;
  if (!estimate.captureSettled()) return;
  const ClockTime inputTime = estimate.inputTime(index);
  // The old source's frames up to the halt, the new one's from it on; before any change, all.
  const Frames from = beforeChange ? 0 : std::clamp<Frames>(changedAt_ - inputTime, 0, frames);
  const Frames to = beforeChange ? std::clamp<Frames>(changedAt_ - inputTime, 0, frames) : frames;
  if (from >= to) return;
  context_.listener->captured(data + from * kCaptureChannels, to - from, inputTime + from);
  capturedEnd_ = std::max(capturedEnd_, inputTime + to);
}

}  // namespace

SessionResult openPulseSession(const SessionContext& context) {
  auto session = std::make_unique<PulseSession>(context);
  std::string error = session->open();
  if (!error.empty()) return {nullptr, std::move(error)};
  return {std::move(session), kPulseBackendName};
}

}  // namespace audio

// The PulseAudio device. One threaded main loop carries a context, a playback stream and a
// capture stream; both stream callbacks run on the loop's thread with its lock held.
//
// The clock. Every frame written to the playback stream has an index, counted from the
// stream's start, and the server's timing replies say which index is being heard: the read
// index less what the sink still holds. So the clock is that heard index, and a frame written
// at index w is heard at clock time w: we keep the write index ourselves and hand it to the
// renderer as heardAt. Nothing may shift that mapping. Prebuffering is off, so an underrun
// never stops the clock; the server plays silence and drops data that arrives too late, and we
// skip our write index ahead so the renderer is not asked for time that has passed. Dropping
// queued audio flushes the stream and writes the next block at an absolute index, so the
// mapping holds there too.
//
// The replies come a few times a second, each stamped with the system time it was measured
// at; a line tracker follows heard index against monotonic time through them, and now() reads
// that line. The library's own interpolation is not used: it glides for seconds after a jump,
// and a glide is a shift of the time line.
//
// The capture side maps the record stream onto the same clock. A capture timing reply says
// which record-stream frame was reaching the input when it was measured (for a monitor, the
// sink's latency comes off, so the input is where the sink is heard); the playback line says
// what the clock read then. A second line tracker follows clock time against record-stream
// frame, so a different crystal on the input is followed too. A hole in the stream advances
// the frame count, and data the server dropped shows as a change of the line that every later
// reading agrees on, taken whole: lost audio is a jump in inputTime, not shifted audio.
//
// now() is called from any thread and often: the loop's thread publishes the playback line
// under a sequence lock, any thread evaluates it, and a shared high-water mark keeps the
// readings monotonic across threads.
#include "audio/pulse_device.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <vector>

#include "audio/pulse_line_tracker.h"

namespace audio {
namespace {

// How long opening may wait for the server before giving up, in microseconds.
constexpr pa_usec_t kConnectTimeoutUsec = 5 * PA_USEC_PER_SEC;
// Requested playback buffer (the whole latency, since the server adjusts the sink to it) and
// capture fragment.
constexpr pa_usec_t kPlaybackLatencyUsec = 40 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kCaptureFragmentUsec = 10 * PA_USEC_PER_MSEC;
// Capture the server may hold for us before it drops, in frames.
constexpr Frames kCaptureQueueFrames = 2 * kRate;
// A block whose heardAt is closer to now than this is too late to be heard: skip ahead.
constexpr Frames kLateMargin = 1 * kFramesPerMillisecond;
// Where the first block after a discard goes, ahead of now: far enough for the write to reach
// the server in time, near enough that a pause is heard almost at once.
constexpr Frames kRewriteMargin = 3 * kFramesPerMillisecond;
// Headroom of outputDelay over the largest distance the stream runs at.
constexpr Frames kDelayHeadroom = 4 * kFramesPerMillisecond;
// How often each stream's timing is asked for, in nanoseconds: the library's automatic
// updates slow down to one every second and a half, too seldom to follow the server.
constexpr std::int64_t kTimingIntervalNs = 100'000'000;
// Longest time the clock runs on without a timing reply (the stream stalled or failed), in
// nanoseconds.
constexpr std::int64_t kMaxExtrapolationNs = 500'000'000;

constexpr std::size_t kPlaybackFrameBytes = kPlaybackChannels * sizeof(float);
constexpr std::size_t kCaptureFrameBytes = kCaptureChannels * sizeof(float);

Frames usecToFrames(pa_usec_t usec) { return static_cast<Frames>(usec * kRate / PA_USEC_PER_SEC); }

std::int64_t wallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class PulseDevice final : public Device {
 public:
  PulseDevice() = default;
  ~PulseDevice() override;
  PulseDevice(const PulseDevice&) = delete;
  PulseDevice& operator=(const PulseDevice&) = delete;

  // UI thread. Returns an empty text on success, else why not, in Chinese.
  std::string open(const std::string& applicationName);

  void setRenderer(PlaybackRenderer* renderer) override;
  void setCaptureListener(CaptureListener* listener) override;
  ClockTime now() const noexcept override;
  Frames outputDelay() const noexcept override {
    return outputDelay_.load(std::memory_order_relaxed);
  }
  void discardQueuedPlayback() override;

 private:
  // Runs `f` with the loop's lock held, whichever thread calls.
  template <typename F>
  void locked(F&& f) const;
  // Waits on the loop (lock held) until `done` holds or the deadline passes; false on timeout.
  template <typename Done>
  bool waitFor(Done&& done);
  // Waits (lock held) for an operation whose callback signals the loop; false if it did not
  // finish in time.
  bool await(pa_operation* operation);
  std::string openStreams();

  // Loop thread, from here on.
  void write(size_t bytes) noexcept;
  void read() noexcept;
  void playbackTimingUpdated() noexcept;
  void captureTimingUpdated() noexcept;
  // Asks for a fresh timing reply when the last was asked for long enough ago.
  static void refreshTiming(pa_stream* stream, std::int64_t& askedNs, bool& pending) noexcept;
  // The monotonic time, relative to opening, at which a timing reply was measured.
  double measuredAt(const pa_timing_info& timing) const noexcept;
  void publishPlaybackLine() noexcept;
  ClockTime keepMonotonic(ClockTime time) const noexcept;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* playback_ = nullptr;
  pa_stream* capture_ = nullptr;
  bool timedOut_ = false;
  pa_usec_t sinkLatency_ = 0;  // the sink's configured latency, as opening found it
  const std::int64_t originNs_ = monotonicNs();  // the playback line's x is counted from here

  // Loop thread (under the lock).
  PlaybackRenderer* renderer_ = nullptr;
  CaptureListener* listener_ = nullptr;
  std::vector<float> renderBuffer_;
  ClockTime writeIndex_ = 0;  // heardAt of the next frame written
  bool discardPending_ = false;
  int writeRequests_ = 0;    // counted up to the second, which opening waits for
  Frames captureIndex_ = 0;  // record-stream frames read so far, holes included
  // Heard frame against nanoseconds since originNs_.
  LineTracker playbackLine_{{.nominalSlope = kRate / 1e9,
                             .maxSlopeError = 3e-4,
                             .snap = 5.0 * kFramesPerMillisecond,
                             .clip = 1.0 * kFramesPerMillisecond}};
  // Clock time against record-stream frame.
  LineTracker captureLine_{{.nominalSlope = 1.0,
                            .maxSlopeError = 3e-4,
                            .snap = 8.0 * kFramesPerMillisecond,
                            .clip = 0.5 * kFramesPerMillisecond}};
  std::int64_t playbackTimingAskedNs_ = 0;
  std::int64_t captureTimingAskedNs_ = 0;
  bool playbackTimingPending_ = false;
  bool captureTimingPending_ = false;

  // Any thread. The playback line as last published (a sequence lock: odd while written):
  // its value at x = 0, its slope and where its last reading lay; and the highest time
  // handed out.
  std::atomic<std::uint64_t> lineSequence_{0};
  std::atomic<double> lineX_{0};
  std::atomic<double> lineY_{0};
  std::atomic<double> lineSlope_{0};
  std::atomic<bool> lineValid_{false};
  mutable std::atomic<ClockTime> highestTime_{0};
  std::atomic<Frames> outputDelay_{0};
};

template <typename F>
void PulseDevice::locked(F&& f) const {
  const bool inLoop = pa_threaded_mainloop_in_thread(loop_) != 0;
  if (!inLoop) pa_threaded_mainloop_lock(loop_);
  f();
  if (!inLoop) pa_threaded_mainloop_unlock(loop_);
}

template <typename Done>
bool PulseDevice::waitFor(Done&& done) {
  timedOut_ = false;
  const auto onTimeout = [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* device = static_cast<PulseDevice*>(self);
    device->timedOut_ = true;
    pa_threaded_mainloop_signal(device->loop_, 0);
  };
  pa_time_event* timer =
      pa_context_rttime_new(context_, pa_rtclock_now() + kConnectTimeoutUsec, onTimeout, this);
  while (!done() && !timedOut_) pa_threaded_mainloop_wait(loop_);
  pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return !timedOut_;
}

bool PulseDevice::await(pa_operation* operation) {
  if (operation == nullptr) return false;
  const bool finished =
      waitFor([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
  if (!finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return finished;
}

void signalLoop(pa_threaded_mainloop* loop) { pa_threaded_mainloop_signal(loop, 0); }

std::string serverError(const char* what, int code) {
  return std::string(what) + "：" + pa_strerror(code);
}

std::string PulseDevice::open(const std::string& applicationName) {
  constexpr const char* kNoServer = "无法连接声音服务器";
  loop_ = pa_threaded_mainloop_new();
  if (loop_ == nullptr) return serverError(kNoServer, PA_ERR_INTERNAL);
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), applicationName.c_str());
  if (context_ == nullptr) return serverError(kNoServer, PA_ERR_INTERNAL);
  pa_context_set_state_callback(
      context_, [](pa_context*, void* self) { signalLoop(static_cast<PulseDevice*>(self)->loop_); },
      this);

  pa_threaded_mainloop_lock(loop_);
  std::string error;
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error = serverError(kNoServer, pa_context_errno(context_));
  } else if (pa_threaded_mainloop_start(loop_) < 0) {
    error = serverError(kNoServer, PA_ERR_INTERNAL);
  } else {
    const auto settled = [this] {
      const pa_context_state_t state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!waitFor(settled)) {
      error = serverError(kNoServer, PA_ERR_TIMEOUT);
    } else if (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      error = serverError(kNoServer, pa_context_errno(context_));
    } else {
      error = openStreams();
    }
  }
  pa_threaded_mainloop_unlock(loop_);
  return error;
}

std::string PulseDevice::openStreams() {
  const pa_sample_spec playbackSpec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(kRate),
                                    kPlaybackChannels};
  const pa_sample_spec captureSpec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(kRate),
                                   kCaptureChannels};
  pa_channel_map stereo;
  pa_channel_map mono;
  pa_channel_map_init_stereo(&stereo);
  pa_channel_map_init_mono(&mono);

  playback_ = pa_stream_new(context_, "伴奏", &playbackSpec, &stereo);
  capture_ = pa_stream_new(context_, "人声", &captureSpec, &mono);
  if (playback_ == nullptr || capture_ == nullptr) {
    return serverError("无法打开声音流", pa_context_errno(context_));
  }
  const auto onState = [](pa_stream*, void* self) {
    signalLoop(static_cast<PulseDevice*>(self)->loop_);
  };
  pa_stream_set_state_callback(playback_, onState, this);
  pa_stream_set_state_callback(capture_, onState, this);
  pa_stream_set_write_callback(
      playback_,
      [](pa_stream*, size_t bytes, void* self) { static_cast<PulseDevice*>(self)->write(bytes); },
      this);
  pa_stream_set_read_callback(
      capture_, [](pa_stream*, size_t, void* self) { static_cast<PulseDevice*>(self)->read(); },
      this);
  pa_stream_set_latency_update_callback(
      playback_,
      [](pa_stream*, void* self) { static_cast<PulseDevice*>(self)->playbackTimingUpdated(); },
      this);
  pa_stream_set_latency_update_callback(
      capture_,
      [](pa_stream*, void* self) { static_cast<PulseDevice*>(self)->captureTimingUpdated(); },
      this);
  // Requests rarely exceed a few tens of milliseconds; a larger one is written in pieces.
  renderBuffer_.assign(static_cast<size_t>(kRate / 10 * kPlaybackChannels), 0.0f);
  outputDelay_.store(usecToFrames(kPlaybackLatencyUsec) + kDelayHeadroom);

  // The library's interpolation serves its own latency figures; the clock reads the replies.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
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

  // Null device names: the desktop's default sink and source, whatever the user chose.
  if (pa_stream_connect_playback(playback_, nullptr, &playbackAttr, flags, nullptr, nullptr) < 0) {
    return serverError("无法打开放音流", pa_context_errno(context_));
  }
  if (pa_stream_connect_record(capture_, nullptr, &captureAttr, flags) < 0) {
    return serverError("无法打开录音流", pa_context_errno(context_));
  }
  const auto settled = [this] {
    for (pa_stream* s : {playback_, capture_}) {
      if (pa_stream_get_state(s) != PA_STREAM_READY && PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
        return false;
    }
    return true;
  };
  if (!waitFor(settled)) return serverError("无法打开声音流", PA_ERR_TIMEOUT);
  if (pa_stream_get_state(playback_) != PA_STREAM_READY) {
    return serverError("无法打开放音流", pa_context_errno(context_));
  }
  if (pa_stream_get_state(capture_) != PA_STREAM_READY) {
    return serverError("无法打开录音流", pa_context_errno(context_));
  }

  // The distance from now to the next heardAt is what the stream holds plus what the sink
  // holds: at most the granted tlength plus the sink's configured latency. outputDelay is
  // that sum with headroom, fixed, so time lines anchored on it stay put.
  await(pa_context_get_sink_info_by_index(
      context_, pa_stream_get_device_index(playback_),
      [](pa_context*, const pa_sink_info* info, int, void* self) {
        auto* device = static_cast<PulseDevice*>(self);
        if (info != nullptr) device->sinkLatency_ = info->configured_latency;
        signalLoop(device->loop_);
      },
      this));
  const pa_usec_t sinkLatency = sinkLatency_ > 0 ? sinkLatency_ : kPlaybackLatencyUsec;
  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(playback_);
  const Frames grantedTlength = static_cast<Frames>(granted->tlength / kPlaybackFrameBytes);
  outputDelay_.store(grantedTlength + usecToFrames(sinkLatency) + kDelayHeadroom);

  // A sink that idled with a long latency may hold a new stream back until that has played
  // out, its clock standing still. Return once the server has come back for more data, the
  // playback timing has been read afresh and the capture stream has been placed on the
  // clock, so both run true from the first call; a server that takes too long is not an
  // error, only a late start.
  const auto failed = [this] {
    return pa_stream_get_state(playback_) != PA_STREAM_READY ||
           pa_stream_get_state(capture_) != PA_STREAM_READY;
  };
  if (waitFor([&] { return writeRequests_ >= 2 || failed(); })) {
    await(pa_stream_update_timing_info(
        playback_,
        [](pa_stream*, int, void* self) { signalLoop(static_cast<PulseDevice*>(self)->loop_); },
        this));
    waitFor([&] { return captureLine_.locked() || failed(); });
  }
  return {};
}

PulseDevice::~PulseDevice() {
  if (loop_ == nullptr) return;
  pa_threaded_mainloop_lock(loop_);
  for (pa_stream* s : {playback_, capture_}) {
    if (s == nullptr) continue;
    pa_stream_set_state_callback(s, nullptr, nullptr);
    pa_stream_set_write_callback(s, nullptr, nullptr);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_set_latency_update_callback(s, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulseDevice::setRenderer(PlaybackRenderer* renderer) {
  locked([&] { renderer_ = renderer; });
}

void PulseDevice::setCaptureListener(CaptureListener* listener) {
  locked([&] { listener_ = listener; });
}

void PulseDevice::discardQueuedPlayback() {
  locked([&] {
    if (pa_stream_get_state(playback_) != PA_STREAM_READY) return;
    if (pa_operation* op = pa_stream_flush(playback_, nullptr, nullptr)) pa_operation_unref(op);
    // The flush moves the server's write index back to where it last read, and it asks for
    // data at once; the next block says explicitly where it goes, so heardAt stays the truth.
    discardPending_ = true;
  });
}

double PulseDevice::measuredAt(const pa_timing_info& timing) const noexcept {
  // Replies are stamped on the system's wall clock; the line runs on the monotonic one.
  const std::int64_t stampNs =
      (std::int64_t{timing.timestamp.tv_sec} * 1'000'000 + timing.timestamp.tv_usec) * 1000;
  return static_cast<double>(stampNs - (wallClockNs() - monotonicNs()) - originNs_);
}

void PulseDevice::refreshTiming(pa_stream* stream, std::int64_t& askedNs, bool& pending) noexcept {
  const std::int64_t t = monotonicNs();
  if (pending || t - askedNs < kTimingIntervalNs) return;
  askedNs = t;
  if (pa_operation* op = pa_stream_update_timing_info(
          stream, [](pa_stream*, int, void* flag) { *static_cast<bool*>(flag) = false; },
          &pending)) {
    pending = true;
    pa_operation_unref(op);
  }
}

void PulseDevice::playbackTimingUpdated() noexcept {
  const pa_timing_info* timing = pa_stream_get_timing_info(playback_);
  if (timing == nullptr || timing->read_index_corrupt) return;
  // The frame being heard when the server measured: what it had read less what the sink
  // still held.
  const double heard =
      static_cast<double>(timing->read_index / static_cast<std::int64_t>(kPlaybackFrameBytes) -
                          usecToFrames(timing->sink_usec));
  playbackLine_.observe(measuredAt(*timing), heard);
  publishPlaybackLine();
}

void PulseDevice::captureTimingUpdated() noexcept {
  const pa_timing_info* timing = pa_stream_get_timing_info(capture_);
  if (timing == nullptr || timing->write_index_corrupt || !playbackLine_.locked()) return;
  // The record-stream frame reaching the input when the server measured: what its queue had
  // taken plus what the source device still held. For a monitor the sink's latency comes off,
  // so the input is where the monitored sink is heard.
  const Frames reaching = timing->write_index / static_cast<std::int64_t>(kCaptureFrameBytes) +
                          usecToFrames(timing->source_usec) - usecToFrames(timing->sink_usec);
  captureLine_.observe(static_cast<double>(reaching), playbackLine_.at(measuredAt(*timing)));
  if (writeRequests_ >= 2) signalLoop(loop_);  // opening may be waiting for the first
}

void PulseDevice::publishPlaybackLine() noexcept {
  const std::uint64_t sequence = lineSequence_.load(std::memory_order_relaxed);
  lineSequence_.store(sequence + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  lineX_.store(playbackLine_.lastX(), std::memory_order_relaxed);
  lineY_.store(playbackLine_.at(0), std::memory_order_relaxed);
  lineSlope_.store(playbackLine_.slope(), std::memory_order_relaxed);
  lineSequence_.store(sequence + 2, std::memory_order_release);
  lineValid_.store(true, std::memory_order_release);
}

ClockTime PulseDevice::keepMonotonic(ClockTime time) const noexcept {
  ClockTime highest = highestTime_.load(std::memory_order_relaxed);
  while (time > highest &&
         !highestTime_.compare_exchange_weak(highest, time, std::memory_order_relaxed)) {
  }
  return std::max(time, highest);
}

ClockTime PulseDevice::now() const noexcept {
  if (!lineValid_.load(std::memory_order_acquire)) return 0;
  double lastX = 0;
  double y = 0;
  double slope = 0;
  std::uint64_t sequence = 0;
  do {
    sequence = lineSequence_.load(std::memory_order_acquire);
    lastX = lineX_.load(std::memory_order_relaxed);
    y = lineY_.load(std::memory_order_relaxed);
    slope = lineSlope_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
  } while ((sequence & 1) != 0 || sequence != lineSequence_.load(std::memory_order_relaxed));
  const double x = std::min(static_cast<double>(monotonicNs() - originNs_),
                            lastX + static_cast<double>(kMaxExtrapolationNs));
  return keepMonotonic(static_cast<ClockTime>(std::floor(y + slope * x)));
}

void PulseDevice::write(size_t bytes) noexcept {
  if (writeRequests_ < 2 && ++writeRequests_ == 2) {
    // The stream runs now; what the capture timing said while the sink was held back no
    // longer holds, as the sink's latency has changed under the monitor.
    captureLine_.reset();
    signalLoop(loop_);
  }
  refreshTiming(playback_, playbackTimingAskedNs_, playbackTimingPending_);
  const ClockTime heardNow = now();
  const Frames delay = outputDelay_.load(std::memory_order_relaxed);
  ClockTime next = writeIndex_;
  pa_seek_mode_t seek = PA_SEEK_RELATIVE;
  if (discardPending_) {
    next = heardNow + kRewriteMargin;
    seek = PA_SEEK_ABSOLUTE;
  } else if (playbackLine_.locked() && writeIndex_ < heardNow + kLateMargin) {
    // An underrun: what we would write now is already past. Start afresh a full delay ahead,
    // as at the beginning.
    next = heardNow + delay - kDelayHeadroom;
  }
  // Never run further ahead than outputDelay promises.
  Frames frames =
      std::min<Frames>(static_cast<Frames>(bytes / kPlaybackFrameBytes), heardNow + delay - next);
  if (frames <= 0) return;
  std::int64_t seekBytes = (seek == PA_SEEK_ABSOLUTE ? next : next - writeIndex_) *
                           static_cast<std::int64_t>(kPlaybackFrameBytes);
  discardPending_ = false;
  writeIndex_ = next;
  while (frames > 0) {
    const Frames n =
        std::min<Frames>(frames, static_cast<Frames>(renderBuffer_.size() / kPlaybackChannels));
    float* out = renderBuffer_.data();
    if (renderer_ != nullptr) {
      renderer_->render(out, n, writeIndex_);
    } else {
      std::fill_n(out, n * kPlaybackChannels, 0.0f);
    }
    if (pa_stream_write(playback_, out, static_cast<size_t>(n) * kPlaybackFrameBytes, nullptr,
                        seekBytes, seek) < 0) {
      return;
    }
    seekBytes = 0;
    seek = PA_SEEK_RELATIVE;
    writeIndex_ += n;
    frames -= n;
  }
}

void PulseDevice::read() noexcept {
  refreshTiming(capture_, captureTimingAskedNs_, captureTimingPending_);
  for (;;) {
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(capture_, &data, &bytes) < 0 || bytes == 0) return;
    const Frames frames = static_cast<Frames>(bytes / kCaptureFrameBytes);
    // A hole (no data, a size) is time the stream lost: skipping it makes the next stamp jump.
    if (data != nullptr && listener_ != nullptr && captureLine_.locked()) {
      const auto inputTime =
          static_cast<ClockTime>(std::llround(captureLine_.at(static_cast<double>(captureIndex_))));
      listener_->captured(static_cast<const float*>(data), frames, inputTime);
    }
    captureIndex_ += frames;
    pa_stream_drop(capture_);
  }
}

}  // namespace

PulseDeviceResult openPulseDevice(const std::string& applicationName) {
  auto device = std::make_unique<PulseDevice>();
  std::string error = device->open(applicationName);
  if (!error.empty()) return {nullptr, std::move(error)};
  return {std::move(device), {}};
}

}  // namespace audio

// The native PipeWire session: a playback and a capture stream on one thread loop, processed in
// the graph's own cycle (real-time process callbacks on PipeWire's data thread).
//
// The clock comes from the graph itself. Each cycle, pw_stream_get_time_n says where the graph's
// driver stands (ticks, at the monotonic instant `now`) and how far the stream is from its
// device (`delay`, plus what its queue and resampler hold). The graph computes one period
// ahead of its driver: what a stream writes in a cycle whose ticks are T is taken by the driver
// when the next cycle starts, at T plus this cycle's period, and heard `delay` after that. A
// captured block reached the input at T - delay; a sink's monitor delivers in a cycle what the
// sink takes then, so a monitored frame comes back stamped with the instant it was heard. So the
// engine clock is the driver's ticks plus one offset, chosen when the first frame is rendered so
// that it is heard at the instant the clock stood at when the session opened (the buffer before
// it, the stream's first, is silence: the graph may drop it). Nothing is estimated
// through requests and replies.
//
// Both streams share a node group, so PipeWire schedules them from one driver and their ticks
// advance together; each stream counts its ticks from where it first ran, and a cycle that
// both streams see (the same `now`) gives the exact difference between the two counts. Until
// that is known, captured blocks are not delivered.
//
// When the streams go to another device (the singer chose one, or the one in use went away),
// the graph gives them another driver. Each stream's ticks then carry on from the value of its
// last cycle: the first cycle on the new driver shows the same ticks as the last on the old one,
// although a period or more has passed. So the engine clock stands there, which is the halt a
// device change is: the block written in the old device's last cycle, which it never took, is
// written again for the same instant, and the new device is heard from that instant on. The new
// device's first captured block is stamped over what the old device's capture covered, and the
// device drops it as it drops any overlap.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

#include "audio/capture_block_placer.h"
#include "audio/pipewire_defaults.h"
#include "audio/stream_session.h"

namespace audio {
namespace {

// How long opening may wait for the server to run both streams, in seconds.
constexpr int kOpenTimeoutSeconds = 5;
// How long the server may take to say whether it has a default sink and source: it answers in
// milliseconds; one that takes longer is treated as unable to play.
constexpr std::chrono::milliseconds kDefaultsTimeout{1000};
// The graph's period we ask for: the longest PipeWire runs at by default (its max-quantum),
// which is also what ffplay asks for (2048 frames at 44.1 kHz, rounded down to it). The graph
// runs at the shortest period any of its clients asks for, so this never lengthens another's;
// alone, the graph and the server wake half as often as at 1024 (some 23 cycles a second, two
// wake-ups of the server each), and the data thread with them. What the longer period costs:
// a pause or a position set is heard within a period, 43 ms, and a start on running streams
// some 43 ms later (kPeriodAllowance).
constexpr const char* kNodeLatency = "2048/48000";
// The period outputDelay allows for at the least: a cycle renders a whole period one period
// ahead, so outputDelay must cover two of them, also when the graph's period grows to this
// after we opened: the client that asked for less goes, and the graph returns to our request.
constexpr Frames kPeriodAllowance = 2048;
// Headroom of outputDelay over the graph's own delay plus one period.
constexpr Frames kDelayHeadroom = 2 * kFramesPerMillisecond;
// How long the clock runs on past the last cycle before it stands still: several periods of
// the largest quantum, so a late cycle does not stop it, while a stalled graph soon does.
constexpr std::int64_t kMaxExtrapolationNs = 200'000'000;
// How long before the driver's next cycle a playback block must be written to be taken in it:
// the callback still has to return and the stream to hand the buffer over.
constexpr std::int64_t kDeadlineMarginNs = 250'000;

// Captured audio held back until its place is settled, in frames: several periods of the longest
// graph period there is, so the blocks of a few late callbacks all fit.
constexpr Frames kHeldFrames = 8 * 8192;
// What settles a captured block's place (see CaptureBlockPlacer): four later blocks, more than
// the callbacks in a row a busy machine was seen to run late, and at least 43 ms of them, longer
// than the stalls a virtual machine showed at real-time priority. Capture is held back that long
// (43 ms at a period of 256 frames, 85 ms at 1024), which only delays a save by as much.
constexpr int kConfirmingBlocks = 4;
constexpr Frames kConfirmingFrames = 2048;
// The most capture blocks one late callback takes at once (the stream holds no more).
constexpr std::size_t kMaxPendingBuffers = 16;

constexpr std::size_t kPlaybackFrameBytes = kPlaybackChannels * sizeof(float);
constexpr std::size_t kCaptureFrameBytes = kCaptureChannels * sizeof(float);

std::int64_t monotonicNs() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The graph's ticks in engine frames (the graph may run at another rate than the engine).
double ticksToFrames(double ticks, const spa_fraction& rate) {
  if (rate.denom == 0) return ticks;
  return ticks * static_cast<double>(kRate) * rate.num / rate.denom;
}

// What one process callback learns of the graph's time.
struct CycleTime {
  std::int64_t nowNs = 0;  // monotonic instant the cycle's time was taken
  double ticks = 0;        // the stream's tick count then, in engine frames
  double delay = 0;        // to or from the device, queue and resampler included, in frames
  double framesPerNs = 0;  // the graph's nominal rate
};

// For playback, the delay includes what the stream still holds queued ahead of the next
// buffer; for capture the blocks waiting are counted by the caller as it takes them.
CycleTime cycleTime(pw_stream* stream, bool playback) {
  pw_time t{};
  pw_stream_get_time_n(stream, &t, sizeof t);
  CycleTime cycle;
  cycle.nowNs = t.now;
  cycle.ticks = ticksToFrames(static_cast<double>(t.ticks), t.rate);
  // The stream counts what is queued in the units we give each buffer's size: frames.
  const double queued = playback ? static_cast<double>(t.queued) : 0.0;
  cycle.delay = ticksToFrames(static_cast<double>(t.delay), t.rate) + queued +
                static_cast<double>(t.buffered);
  cycle.framesPerNs = static_cast<double>(kRate) / 1e9;
  return cycle;
}

// The whole frames a captured buffer carries.
Frames capturedFrames(const pw_buffer& buffer) {
  const spa_data& data = buffer.buffer->datas[0];
  const std::uint32_t offset = std::min(data.chunk->offset, data.maxsize);
  return static_cast<Frames>(std::min(data.chunk->size, data.maxsize - offset) /
                             kCaptureFrameBytes);
}

class PipeWireSession final : public StreamSession {
 public:
  explicit PipeWireSession(const SessionContext& context)
      : clock_(*context.clock),
        renderer_(*context.renderer),
        listener_(*context.listener),
        onLost_(context.onLost),
        deviceDelay_(context.outputDelay),
        origin_(context.clock->now()),
        placer_(kHeldFrames, kConfirmingBlocks, kConfirmingFrames) {}
  ~PipeWireSession() override;
  PipeWireSession(const PipeWireSession&) = delete;
  PipeWireSession& operator=(const PipeWireSession&) = delete;

  // The device's thread. Empty on success, else why not, in Chinese.
  std::string open(const std::string& applicationName);

  Frames outputDelay() const noexcept override {
    return outputDelay_.load(std::memory_order_relaxed);
  }
  // The stream holds nothing beyond the cycle being played: what is in the graph already
  // cannot be taken back, and it is heard within about a period.
  void discardQueuedPlayback() override {}
  bool lost() const noexcept override { return lost_.load(std::memory_order_acquire); }

 private:
  pw_stream* makeStream(const char* name, const char* category, const char* role,
                        const pw_stream_events& events, spa_hook& hook, const std::string& group);
  bool connect(pw_stream* stream, pw_direction direction);
  void serverLost() noexcept;

  // Data thread, once per cycle.
  void playbackCycle() noexcept;
  void captureCycle() noexcept;
  void publish(const CycleTime& cycle) noexcept;

  PublishedClock& clock_;
  PlaybackRenderer& renderer_;
  CaptureListener& listener_;
  const std::function<void()> onLost_;
  std::atomic<Frames>* const deviceDelay_;
  const ClockTime origin_;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* playback_ = nullptr;
  pw_stream* capture_ = nullptr;
  spa_hook coreListener_{};
  spa_hook playbackListener_{};
  spa_hook captureListener_{};
  pw_stream_events playbackEvents_{};
  pw_stream_events captureEvents_{};
  pw_core_events coreEvents_{};

  std::atomic<Frames> outputDelay_{0};
  std::atomic<bool> lost_{false};
  std::atomic<bool> publishing_{false};

  // Data thread only.
  bool primed_ = false;
  bool anchored_ = false;
  double offset_ = 0;  // engine clock less the playback stream's ticks
  std::int64_t lastPlaybackNs_ = -1;
  double lastPlaybackTicks_ = 0;
  Frames lastPlaybackFrames_ = 0;
  bool captureOnClock_ = false;
  double captureToPlayback_ = 0;  // playback ticks less capture ticks, in one cycle
  // Captured audio waits here until later blocks show whether its cycle's time was late. What
  // it passes on over the end of a block before (late for longer than it waits) the device's
  // capture gate drops, so input times only grow.
  CaptureBlockPlacer placer_;
};

void PipeWireSession::serverLost() noexcept {
  if (lost_.exchange(true, std::memory_order_acq_rel)) return;
  // A cycle under way may be publishing; once it is done none publishes again.
  while (publishing_.load()) {
  }
  clock_.halt();
  if (onLost_) onLost_();
}

pw_stream* PipeWireSession::makeStream(const char* name, const char* category, const char* role,
                                       const pw_stream_events& events, spa_hook& hook,
                                       const std::string& group) {
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                                           category, PW_KEY_MEDIA_ROLE, role, PW_KEY_NODE_LATENCY,
                                           kNodeLatency, PW_KEY_NODE_GROUP, group.c_str(), nullptr);
  pw_stream* stream = pw_stream_new(core_, name, props);
  if (stream == nullptr) return nullptr;
  pw_stream_add_listener(stream, &hook, &events, this);
  return stream;
}

bool PipeWireSession::connect(pw_stream* stream, pw_direction direction) {
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = static_cast<std::uint32_t>(kRate);
  info.channels = 2;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
  const auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  return pw_stream_connect(stream, direction, PW_ID_ANY, flags, params, 1) == 0;
}

std::string PipeWireSession::open(const std::string& applicationName) {
  initPipeWire();
  loop_ = pw_thread_loop_new("belmirra-pw", nullptr);
  if (loop_ == nullptr) return "无法连接 PipeWire：无法创建线程";
  // The real-time client configuration: the streams' data thread asks for real-time priority
  // (directly, or through RTKit on a desktop), so that a busy machine does not make it miss the
  // graph's cycles.
  context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                            pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", PW_KEY_APP_NAME,
                                              applicationName.c_str(), nullptr),
                            0);
  if (context_ == nullptr) return "无法连接 PipeWire：无法创建上下文";
  if (pw_thread_loop_start(loop_) < 0) return "无法连接 PipeWire：无法启动线程";

  pw_thread_loop_lock(loop_);
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) {
    const int error = errno;
    pw_thread_loop_unlock(loop_);
    return std::string("无法连接 PipeWire：") + std::strerror(error);
  }
  coreEvents_.version = PW_VERSION_CORE_EVENTS;
  coreEvents_.error = [](void* self, std::uint32_t id, int, int, const char*) {
    // An error on the core itself is the connection breaking.
    if (id == PW_ID_CORE) static_cast<PipeWireSession*>(self)->serverLost();
  };
  pw_core_add_listener(core_, &coreListener_, &coreEvents_, this);

  const auto onState = [](void* self, pw_stream_state, pw_stream_state state, const char*) {
    auto* session = static_cast<PipeWireSession*>(self);
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      session->serverLost();
    }
    pw_thread_loop_signal(session->loop_, false);
  };
  playbackEvents_.version = PW_VERSION_STREAM_EVENTS;
  playbackEvents_.state_changed = onState;
  playbackEvents_.process = [](void* self) {
    static_cast<PipeWireSession*>(self)->playbackCycle();
  };
  captureEvents_.version = PW_VERSION_STREAM_EVENTS;
  captureEvents_.state_changed = onState;
  captureEvents_.process = [](void* self) { static_cast<PipeWireSession*>(self)->captureCycle(); };

  const std::string group = "belmirra-" + std::to_string(getpid()) + "-" +
                            std::to_string(reinterpret_cast<std::uintptr_t>(this));
  playback_ = makeStream("伴奏", "Playback", "Music", playbackEvents_, playbackListener_, group);
  capture_ = makeStream("人声", "Capture", "Production", captureEvents_, captureListener_, group);
  std::string error;
  if (playback_ == nullptr || capture_ == nullptr) {
    error = "无法打开 PipeWire 声音流";
  } else if (!connect(playback_, PW_DIRECTION_OUTPUT)) {
    error = "无法打开 PipeWire 放音流";
  } else if (!connect(capture_, PW_DIRECTION_INPUT)) {
    error = "无法打开 PipeWire 录音流";
  } else {
    // Return once both streams run and the first frame has been placed on the clock, so the
    // session runs true from the first call.
    const auto ready = [this] {
      return lost() || (pw_stream_get_state(playback_, nullptr) == PW_STREAM_STATE_STREAMING &&
                        pw_stream_get_state(capture_, nullptr) == PW_STREAM_STATE_STREAMING &&
                        outputDelay_.load() > 0);
    };
    while (!ready()) {
      if (pw_thread_loop_timed_wait(loop_, kOpenTimeoutSeconds) != 0) break;
    }
    if (lost()) {
      error = "PipeWire 服务器断开了连接";
    } else if (!ready()) {
      error = "PipeWire 没有开始放音和录音（超时）";
    }
  }
  pw_thread_loop_unlock(loop_);
  return error;
}

PipeWireSession::~PipeWireSession() {
  if (loop_ != nullptr) {
    // Stopping the loop first means no event of ours runs while the objects go.
    pw_thread_loop_lock(loop_);
    for (pw_stream* stream : {playback_, capture_}) {
      if (stream != nullptr) pw_stream_destroy(stream);
    }
    if (core_ != nullptr) pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
  }
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
  // No callback runs any more: what capture still waited for its place goes out now, placed by
  // what came, so a session closed or lost keeps every frame it captured.
  placer_.flush(listener_);
}

void PipeWireSession::publish(const CycleTime& cycle) noexcept {
  publishing_.store(true);
  if (!lost_.load()) {
    clock_.publish({.originNs = cycle.nowNs,
                    .atOrigin = cycle.ticks + offset_,
                    .slope = cycle.framesPerNs,
                    .untilNs = cycle.nowNs + kMaxExtrapolationNs});
  }
  publishing_.store(false);
}

void PipeWireSession::playbackCycle() noexcept {
  pw_buffer* buffer = pw_stream_dequeue_buffer(playback_);
  if (buffer == nullptr) return;
  spa_data& data = buffer->buffer->datas[0];
  const CycleTime cycle = cycleTime(playback_, true);
  auto frames = static_cast<Frames>(data.maxsize / kPlaybackFrameBytes);
  if (buffer->requested > 0)
    frames = std::min<Frames>(frames, static_cast<Frames>(buffer->requested));

  // Taken by the driver one period from now, then heard after the delay.
  const double heard = cycle.ticks + static_cast<double>(frames) + cycle.delay;
  // The graph may drop the first buffer a new stream queues (a whole period of 1024 frames went
  // unheard), so that one is silence, and the clock is placed from the next.
  const bool priming = !primed_;
  primed_ = true;
  if (!priming && !anchored_) {
    // The first frame rendered is heard at the instant the clock stood at when we opened.
    offset_ = static_cast<double>(origin_) - heard;
    anchored_ = true;
    outputDelay_.store(static_cast<Frames>(std::ceil(cycle.delay)) +
                       2 * std::max(frames, kPeriodAllowance) + kDelayHeadroom);
    if (deviceDelay_ != nullptr) deviceDelay_->store(outputDelay_.load());
    // Opening waits for this on the loop's thread; the invoke is the data thread's
    // allocation-free way to reach it.
    pw_loop_invoke(
        pw_thread_loop_get_loop(loop_),
        [](spa_loop*, bool, std::uint32_t, const void*, size_t, void* self) {
          pw_thread_loop_signal(static_cast<PipeWireSession*>(self)->loop_, false);
          return 0;
        },
        0, nullptr, 0, false, this);
  }
  // A cycle the graph ran late for us shows the next cycle's time, just as a cycle that came
  // after one the graph skipped: both show time jumping ahead, and only the callback after tells
  // them apart (a late one is followed by one with the same time). Audio placed by that time
  // would be heard a period early in the first case, so such a block is left silent.
  const bool jumped =
      lastPlaybackNs_ >= 0 && cycle.ticks > lastPlaybackTicks_ + lastPlaybackFrames_;
  if (!priming) {
    lastPlaybackNs_ = cycle.nowNs;
    lastPlaybackTicks_ = cycle.ticks;
    lastPlaybackFrames_ = frames;
    publish(cycle);
  }

  // The driver takes what this cycle wrote when its next cycle starts. A block written after
  // that reaches the graph a cycle or more late, and would be heard a period or more out of its
  // place; so a block whose deadline has passed, before its render or during it, goes silent.
  // Under load a period may go unheard, but nothing is ever heard out of its place.
  const std::int64_t deadlineNs =
      cycle.nowNs + static_cast<std::int64_t>(static_cast<double>(frames) / cycle.framesPerNs) -
      kDeadlineMarginNs;
  const auto heardAt = static_cast<ClockTime>(std::llround(heard + offset_));
  auto* out = static_cast<float*>(data.data);
  if (out != nullptr && frames > 0) {
    const bool silent = priming || jumped || monotonicNs() >= deadlineNs;
    if (!silent) renderer_.render(out, frames, heardAt);
    if (silent || monotonicNs() >= deadlineNs)
      std::fill_n(out, frames * kPlaybackChannels, 0.0f);
  }
  data.chunk->offset = 0;
  data.chunk->stride = static_cast<std::int32_t>(kPlaybackFrameBytes);
  data.chunk->size = static_cast<std::uint32_t>(std::max<Frames>(frames, 0) * kPlaybackFrameBytes);
  buffer->size = static_cast<std::uint64_t>(std::max<Frames>(frames, 0));
  pw_stream_queue_buffer(playback_, buffer);
}

void PipeWireSession::captureCycle() noexcept {
  const CycleTime cycle = cycleTime(capture_, false);
  // A callback that runs late finds several cycles' blocks waiting: the newest is this cycle's,
  // the others directly precede it. All are taken, oldest first, so none is lost.
  std::array<pw_buffer*, kMaxPendingBuffers> pending{};
  std::size_t count = 0;
  Frames total = 0;
  while (count < pending.size()) {
    pw_buffer* buffer = pw_stream_dequeue_buffer(capture_);
    if (buffer == nullptr) break;
    pending[count++] = buffer;
    total += capturedFrames(*buffer);
  }
  if (count == 0) return;
  // One cycle seen by both streams gives the difference of their tick counts; both advance
  // by the same period every cycle, so it holds from then on.
  if (anchored_ && lastPlaybackNs_ == cycle.nowNs) {
    captureToPlayback_ = lastPlaybackTicks_ - cycle.ticks;
    captureOnClock_ = true;
  }
  ClockTime at = static_cast<ClockTime>(
                     std::llround(cycle.ticks - cycle.delay + captureToPlayback_ + offset_)) -
                 (total - capturedFrames(*pending[count - 1]));
  for (std::size_t i = 0; i < count; ++i) {
    const spa_data& data = pending[i]->buffer->datas[0];
    const Frames frames = capturedFrames(*pending[i]);
    if (data.data != nullptr && frames > 0 && captureOnClock_) {
      placer_.add(static_cast<const float*>(data.data) +
                      std::min(data.chunk->offset, data.maxsize) / sizeof(float),
                  frames, at, listener_);
    }
    at += frames;
    pw_stream_queue_buffer(capture_, pending[i]);
  }
}

}  // namespace

SessionResult openPipeWireSession(const SessionContext& context) {
  // Streams on a server with nowhere to play or record would never run: the PulseAudio protocol
  // is tried next instead of waiting out the open's timeout.
  const PipeWireDefaults defaults = askPipeWireDefaults(kDefaultsTimeout);
  if (!defaults.playAndRecord) return {nullptr, defaults.reason};
  // The streams go to the defaults: the devices whose latency correction applies.
  if (context.onDevices)
    context.onDevices({.server = "PipeWire", .output = defaults.sink, .input = defaults.source});
  auto session = std::make_unique<PipeWireSession>(context);
  std::string error = session->open(context.applicationName);
  if (!error.empty()) return {nullptr, std::move(error)};
  return {std::move(session), "PipeWire"};
}

}  // namespace audio

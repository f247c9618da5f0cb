#include "audio/sound_server_device.h"

#include <algorithm>
#include <thread>

namespace audio {
namespace {

// The most silence that stands in for audio lost with a server: far more than any server holds
// in flight, so only a clock that ran on by mistake is not filled.
constexpr Frames kLongestLostAudio = 10 * kRate;

// An attempt that fails quicker than this was refused, not left unanswered.
constexpr std::chrono::milliseconds kRefusedAtOnce{300};

// Waits until no callback of the slot is under way; the swap before it has made sure that any
// callback starting later sees the new pointer.
void waitForCallback(const std::atomic<bool>& inUse) {
  while (inUse.load()) std::this_thread::yield();
}

}  // namespace

void SoundServerDevice::RendererSlot::render(float* out, Frames frames,
                                             ClockTime heardAt) noexcept {
  inUse_.store(true);
  PlaybackRenderer* renderer = renderer_.load();
  if (renderer != nullptr) {
    renderer->render(out, frames, heardAt);
  } else {
    std::fill_n(out, frames * kPlaybackChannels, 0.0f);
  }
  inUse_.store(false);
}

void SoundServerDevice::RendererSlot::attach(PlaybackRenderer* renderer) {
  renderer_.store(renderer);
  waitForCallback(inUse_);
}

void SoundServerDevice::CaptureGate::captured(const float* in, Frames frames,
                                              ClockTime inputTime) noexcept {
  inUse_.store(true);
  inputTime -= shift_.load(std::memory_order_relaxed);
  // Frames from before the floor were captured while the clock stood still, were already
  // filled in, or overlap a block already passed on (a session's stamps read late): they are
  // dropped, the rest of the block passes, so input times only grow.
  const Frames skip = std::clamp<Frames>(floor_ - inputTime, 0, frames);
  if (skip < frames) deliver(in + skip * kCaptureChannels, frames - skip, inputTime + skip);
  inUse_.store(false);
}

void SoundServerDevice::CaptureGate::deliver(const float* in, Frames frames,
                                             ClockTime inputTime) noexcept {
  if (CaptureListener* listener = listener_.load()) listener->captured(in, frames, inputTime);
  deliveredEnd_ = inputTime + frames;
  floor_ = std::max(floor_, deliveredEnd_);
}

void SoundServerDevice::CaptureGate::attach(CaptureListener* listener) {
  listener_.store(listener);
  waitForCallback(inUse_);
}

void SoundServerDevice::CaptureGate::resumeAt(ClockTime instant) noexcept {
  floor_ = std::max(floor_, instant);
}

void SoundServerDevice::CaptureGate::fillSilenceUntil(ClockTime instant) noexcept {
  if (deliveredEnd_ < 0) return;
  static constexpr float kSilence[1024 * kCaptureChannels] = {};
  inUse_.store(true);
  const ClockTime from = std::max(deliveredEnd_, instant - kLongestLostAudio);
  for (ClockTime at = from; at < instant;) {
    const Frames n = std::min<Frames>(instant - at, 1024);
    deliver(kSilence, n, at);
    at += n;
  }
  inUse_.store(false);
}

SoundServerDevice::SoundServerDevice(std::string applicationName,
                                     std::vector<SessionOpener> openers,
                                     std::filesystem::path correctionsFile)
    : applicationName_(std::move(applicationName)),
      openers_(std::move(openers)),
      corrections_(std::move(correctionsFile)),
      supervisor_([this] { supervise(); }) {}

SoundServerDevice::~SoundServerDevice() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
  supervisor_.join();
}

void SoundServerDevice::setRenderer(PlaybackRenderer* renderer) { renderer_.attach(renderer); }

void SoundServerDevice::setCaptureListener(CaptureListener* listener) { gate_.attach(listener); }

void SoundServerDevice::discardQueuedPlayback() {
  StreamSession* session = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!session_ || session_->lost()) return;
    session = session_.get();
    ++callsIntoSession_;
  }
  // Without the mutex: the session waits for its loop's lock, and the loop's thread may be
  // telling us, under that lock, that the server was lost.
  session->discardQueuedPlayback();
  {
    std::lock_guard lock(mutex_);
    --callsIntoSession_;
  }
  changed_.notify_all();
}

void SoundServerDevice::setStreamsWanted(StreamUser user, bool wanted) {
  {
    std::lock_guard lock(mutex_);
    const bool before = this->wanted();
    wantedBy_[static_cast<int>(user)] = wanted;
    if (before && !this->wanted()) unwantedSince_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
}

bool SoundServerDevice::waitUntilRunning(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return running(); });
}

std::string SoundServerDevice::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

DevicePair SoundServerDevice::pair() const {
  std::lock_guard lock(mutex_);
  return pair_;
}

std::optional<double> SoundServerDevice::correction(const DevicePair& pair) const {
  std::lock_guard lock(mutex_);
  return corrections_.find(pair);
}

std::string SoundServerDevice::setCorrection(const DevicePair& pair,
                                             std::optional<double> frames) {
  std::optional<LatencyCorrections> kept;
  {
    std::lock_guard lock(mutex_);
    corrections_.set(pair, frames);
    // A session opening on the pair looks it up under the mutex too, before or after this.
    if (pair == openingPair_) gate_.setShift(LatencyCalibration::appliedFrames(frames));
    kept = corrections_;
  }
  // The file is written without the mutex: nothing waits on the disk while holding it.
  return kept->save();
}

void SoundServerDevice::sessionRunsOn(const DevicePair& pair) {
  std::lock_guard lock(mutex_);
  openingPair_ = pair;
  gate_.setShift(LatencyCalibration::appliedFrames(corrections_.find(pair)));
}

void SoundServerDevice::closeSession(std::unique_lock<std::mutex>& lock) {
  // A discard under way finishes first (microseconds, or as soon as a lost loop lets go).
  changed_.wait(lock, [this] { return callsIntoSession_ == 0; });
  std::unique_ptr<StreamSession> session = std::move(session_);
  lock.unlock();
  // Closing waits for the session's threads; nothing of ours is held meanwhile.
  session.reset();
  // A lost session halted the clock itself, where the last frame was heard; one closed because
  // nobody wants it halts here. A monitor's capture runs ahead of what is heard (it carries what
  // the sink took but has not played yet), so the clock halts no earlier than the end of what was
  // passed on: the next session's first frames, heard there, are then captured, not dropped as
  // an overlap. Either way capture resumes at that instant.
  const ClockTime halted = clock_.halt(gate_.deliveredEnd());
  gate_.fillSilenceUntil(halted);
  gate_.resumeAt(halted);
  // Only now that the clock stands still: a time line anchored on the clock running on without
  // a session still needs the session's delay.
  outputDelay_.store(kDelayWhileStanding, std::memory_order_relaxed);
  running_.store(false, std::memory_order_release);
  lock.lock();
  changed_.notify_all();
}

SessionResult SoundServerDevice::openSession(const SessionContext& context) {
  std::vector<std::size_t> order;
  if (chosen_ < openers_.size()) order.push_back(chosen_);
  if (awaitingFrozenServer_ && !order.empty()) {
    const auto asked = std::chrono::steady_clock::now();
    SessionResult result = openers_[chosen_](context);
    if (result.session) {
      awaitingFrozenServer_ = false;
    } else if (std::chrono::steady_clock::now() - asked < kRefusedAtOnce) {
      // A frozen server does not refuse; one that does has gone, and any may take its place.
      awaitingFrozenServer_ = false;
      chosen_ = kNoChoice;
    }
    return result;
  }
  awaitingFrozenServer_ = false;
  for (std::size_t i = 0; i < openers_.size(); ++i) {
    if (i != chosen_) order.push_back(i);
  }
  std::string reasons;
  for (std::size_t i : order) {
    SessionResult result = openers_[i](context);
    if (result.session) {
      chosen_ = i;
      return result;
    }
    if (!reasons.empty()) reasons += "；";
    reasons += result.error;
  }
  chosen_ = kNoChoice;
  return {nullptr, std::move(reasons)};
}

bool SoundServerDevice::stoppedAnswering() {
  const auto now = std::chrono::steady_clock::now();
  const ClockTime clock = clock_.now();
  if (clock != lastSeenClock_ || !clock_.advancing()) {
    lastSeenClock_ = clock;
    clockLastMoved_ = now;
    return false;
  }
  // The line says the clock runs, yet its reading has stood: the server has not answered past
  // where the line may be followed, or answers with a position that does not move.
  return now - clockLastMoved_ >= kStandingGrace;
}

void SoundServerDevice::supervise() {
  std::unique_lock lock(mutex_);
  bool everRan = false;
  while (!quit_) {
    // Loss is the running session's own word: a failed attempt on another server, which may
    // also have said its server went away, never closes it.
    if (session_ && session_->lost()) {
      closeSession(lock);
      chosen_ = kNoChoice;
      notice_.store(DeviceNotice::kLost, std::memory_order_relaxed);
      continue;
    }
    if (session_ && stoppedAnswering()) {
      closeSession(lock);
      awaitingFrozenServer_ = chosen_ != kNoChoice;
      notice_.store(DeviceNotice::kNotAnswering, std::memory_order_relaxed);
      continue;
    }
    if (session_ && !wanted()) {
      const auto closeAt = unwantedSince_ + kLinger;
      if (std::chrono::steady_clock::now() >= closeAt) {
        closeSession(lock);
        notice_.store(DeviceNotice::kNone, std::memory_order_relaxed);
        continue;
      }
      changed_.wait_until(lock, closeAt);
      continue;
    }
    if (!session_ && wanted()) {
      if (notice_.load(std::memory_order_relaxed) == DeviceNotice::kNone)
        notice_.store(DeviceNotice::kConnecting, std::memory_order_relaxed);
      // A session that does not name its devices runs uncorrected.
      openingPair_ = {};
      gate_.setShift(0);
      lock.unlock();
      SessionContext context{.applicationName = applicationName_,
                             .clock = &clock_,
                             .renderer = &renderer_,
                             .listener = &gate_,
                             .outputDelay = &outputDelay_,
                             // The session has marked itself lost already; passing
                             // through the mutex means the supervisor either has not yet
                             // looked or is waiting, so the wake is not missed.
                             .onLost =
                                 [this] {
                                   { std::lock_guard guard(mutex_); }
                                   changed_.notify_all();
                                 },
                             .onDevices = [this](const DevicePair& pair) { sessionRunsOn(pair); }};
      SessionResult result = openSession(context);
      lock.lock();
      if (result.session) {
        session_ = std::move(result.session);
        lastSeenClock_ = clock_.now();
        clockLastMoved_ = std::chrono::steady_clock::now();
        outputDelay_.store(session_->outputDelay(), std::memory_order_relaxed);
        status_ = result.error;  // the backend's name
        pair_ = openingPair_;
        everRan = true;
        notice_.store(
            session_->alignmentAssured() ? DeviceNotice::kNone : DeviceNotice::kAlignmentUnsure,
            std::memory_order_relaxed);
        running_.store(true, std::memory_order_release);
        changed_.notify_all();
      } else {
        status_ = result.error;
        notice_.store(awaitingFrozenServer_ ? DeviceNotice::kNotAnswering
                      : everRan             ? DeviceNotice::kLost
                                            : DeviceNotice::kNoServer,
                      std::memory_order_relaxed);
        changed_.wait_for(lock, kRetryInterval, [this] { return quit_ || !wanted(); });
        if (!wanted() && !session_) notice_.store(DeviceNotice::kNone, std::memory_order_relaxed);
      }
      continue;
    }
    // A running session's clock is looked at now and then; otherwise nothing happens until
    // something changes: an idle device wakes nobody.
    if (session_) {
      changed_.wait_for(lock, kAnswerCheckInterval);
    } else {
      changed_.wait(lock);
    }
  }
  if (session_) closeSession(lock);
}

}  // namespace audio

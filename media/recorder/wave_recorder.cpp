#include "media/recorder/wave_recorder.h"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

#include "media/recorder/save_target.h"
#include "media/whole_milliseconds.h"

namespace media {

using audio::ClockTime;
using audio::Frames;

namespace {

// Room for a few seconds of capture, so a writer the system holds up for a while loses nothing.
constexpr std::size_t kRingFrames = 8 * audio::kRate;
constexpr std::size_t kRingBlocks = 4096;
// Capture is mixed to mono this many frames at a time, on the stack of the audio thread.
constexpr std::size_t kMixFrames = 256;
// Captured audio the writer is left to gather before it is woken: 40 ms, a few blocks of any
// server (PulseAudio's monitor hands on 20 ms at a time, PipeWire a period).
constexpr audio::Frames kWakeFrames = 40 * audio::kFramesPerMillisecond;

// The frame of the whole millisecond nearest `frame`, halves to even.
Frames onMillisecondGrid(Frames frame) {
  return static_cast<Frames>(nearestWholeMillisecond(static_cast<double>(frame) /
                                                     audio::kFramesPerMillisecond)) *
         audio::kFramesPerMillisecond;
}

bool sameWord(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

WaveRecorder::WaveRecorder(audio::Device& device, FileIo& io, TakeKeeping keeping)
    : device_(device),
      io_(io),
      headers_(kRingBlocks),
      samples_(kRingFrames),
      keeping_(std::move(keeping)) {
  writerThread_ = std::thread([this] { writerLoop(); });
  pthread_setname_np(writerThread_.native_handle(), "take-writer");
  device_.setCaptureListener(this);
}

WaveRecorder::~WaveRecorder() {
  if (open_ && kept_) {
    // Going with audio not saved (the program ends, or the session does): the take stays on
    // disk for the next start, with all that was heard up to now placed.
    if (recording_) stop();
    const bool keep = hasUnsavedAudio() && !letGo_;
    if (keep) {
      waitForStoppedAudio(kExitStallLimit);
      std::lock_guard lock(takeMutex_);
      writer_.finishEndedPasses();
    }
    stopKeeping(keep);
  }
  close();
  device_.setCaptureListener(nullptr);
  {
    std::lock_guard lock(placedMutex_);
    quit_ = true;
  }
  wake_.release();
  writerThread_.join();
}

void WaveRecorder::captured(const float* in, Frames frames, ClockTime inputTime) noexcept {
  if (frames <= 0) return;
  meter_.captured(in, frames, inputTime);
  const auto n = static_cast<std::size_t>(frames);
  if (headers_.writable() < 1 || samples_.writable() < n) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Mono is the average of the channels, whatever the server would have made of them.
  constexpr float kShare = 1.0f / audio::kCaptureChannels;
  float mono[kMixFrames];
  for (std::size_t done = 0; done < n;) {
    const std::size_t run = std::min(kMixFrames, n - done);
    for (std::size_t i = 0; i < run; ++i) {
      const float* frame = in + (done + i) * audio::kCaptureChannels;
      float sum = 0.0f;
      for (int c = 0; c < audio::kCaptureChannels; ++c) sum += frame[c];
      mono[i] = sum * kShare;
    }
    samples_.push({mono, run});
    done += run;
  }
  headers_.push({.frames = frames, .inputTime = inputTime});
  pushed_.fetch_add(1, std::memory_order_release);
  // Every wake-up costs the writer a turn; nothing needs the audio placed sooner, and whoever
  // waits for it wakes the writer itself.
  unannouncedFrames_ += frames;
  if (unannouncedFrames_ >= kWakeFrames) {
    unannouncedFrames_ = 0;
    wake_.release();
  }
}

void WaveRecorder::writerLoop() {
  std::vector<float> block;
  for (;;) {
    wake_.acquire();
    BlockHeader header;
    while (headers_.pop(header)) {
      block.resize(static_cast<std::size_t>(header.frames));
      samples_.pop(block);
      {
        std::lock_guard lock(takeMutex_);
        writer_.place(block.data(), header.frames, header.inputTime);
      }
      std::lock_guard lock(placedMutex_);
      ++placed_;
      placedChanged_.notify_all();
    }
    std::lock_guard lock(placedMutex_);
    if (quit_) return;
  }
}

void WaveRecorder::waitUntilPlaced() {
  const std::uint64_t delivered = pushed_.load(std::memory_order_acquire);
  wake_.release();
  std::unique_lock lock(placedMutex_);
  placedChanged_.wait(lock, [&] { return placed_ >= delivered; });
}

std::vector<std::int16_t> WaveRecorder::takeSamples() const {
  std::lock_guard lock(takeMutex_);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(take_.size()));
  take_.read(0, samples);
  return samples;
}

bool WaveRecorder::resampling() const {
  std::lock_guard lock(takeMutex_);
  return writer_.resampling();
}

void WaveRecorder::setCommand(std::string_view word) {
  command_ = word;
  if (sameWord(word, "close")) {
    close();
  } else if (sameWord(word, "open")) {
    open();
  } else if (sameWord(word, "record")) {
    record();
  } else if (sameWord(word, "stop")) {
    stop();
  } else if (sameWord(word, "save")) {
    save();
  }
}

void WaveRecorder::dropTake() {
  // Dropped, a take's file goes too; only one taken over from an earlier run and not saved yet
  // goes back for the next start.
  stopKeeping(kept_ && kept_->adopted() && hasUnsavedAudio());
  {
    std::lock_guard lock(takeMutex_);
    if (recording_) writer_.endPass(device_.now());
    writer_.dropPasses();
    take_.clear();
  }
  recording_ = false;
  letGo_ = false;
  meter_.countClips(false);
  haltedPosition_ = 0;
  startPoint_.reset();
  takeFiles_.clear();
  saveError_.clear();
  saveFoundNothing_ = false;
}

void WaveRecorder::close() {
  if (!open_) return;
  dropTake();
  open_ = false;
  device_.setStreamsWanted(audio::StreamUser::kRecorder, false);
}

void WaveRecorder::open() {
  if (!sameWord(deviceType_, "WaveAudio")) return;
  if (open_) dropTake();
  // The streams start on their own time; until they run the clock stands still, so a Record
  // given meanwhile still begins at the instant the singer hears first.
  device_.setStreamsWanted(audio::StreamUser::kRecorder, true);
  open_ = true;
  meter_.resetClips();
  startPoint_.reset();
  saveError_.clear();
  startKeeping();
  saveFoundNothing_ = false;
  std::lock_guard lock(takeMutex_);
  savedRevision_ = writer_.revision();
}

void WaveRecorder::startKeeping() {
  if (keeping_.folder.empty()) return;
  TakeDescription description{
      .accompaniment = keeping_.notes != nullptr ? keeping_.notes->accompaniment() : "",
      .fileName = fileName_,
      .startedAtMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count()};
  std::string reason;
  kept_ = KeptTake::create(keeping_.folder, std::move(description), keeping_.notes, reason);
  if (!kept_) {
    if (keeping_.notes != nullptr) keeping_.notes->setUnsafeReason(reason);
    return;
  }
  std::lock_guard lock(takeMutex_);
  take_.useFile(kept_->file());
}

void WaveRecorder::stopKeeping(bool keep) {
  if (kept_) {
    if (keep) {
      kept_->keep();
    } else {
      kept_->remove();
    }
    kept_.reset();
  }
  if (keeping_.notes != nullptr) keeping_.notes->setUnsafeReason({});
}

std::vector<UnsavedTake> WaveRecorder::unsavedTakes() {
  if (keeping_.folder.empty()) return {};
  // Found afresh: those held from before are let go first, so each is listed once.
  leftTakes_.clear();
  leftTakes_ = findLeftTakes(keeping_.folder);
  std::vector<UnsavedTake> takes;
  for (const LeftTake& left : leftTakes_) {
    takes.push_back(
        {.id = left.id(),
         .milliseconds = static_cast<double>(left.frames()) / audio::kFramesPerMillisecond,
         .sungAtMs = left.description().startedAtMs,
         .fileName = left.description().fileName,
         .accompaniment = left.description().accompaniment});
  }
  return takes;
}

std::uint64_t WaveRecorder::unsavedTakesBytes() const {
  return keeping_.folder.empty() ? 0 : keptTakesBytes(keeping_.folder);
}

bool WaveRecorder::reopenUnsavedTake(const std::string& id) {
  const auto left = std::find_if(leftTakes_.begin(), leftTakes_.end(),
                                 [&](const LeftTake& take) { return take.id() == id; });
  if (left == leftTakes_.end()) return false;
  close();
  std::string reason;
  const std::string fileName = left->description().fileName;
  std::unique_ptr<KeptTake> kept = KeptTake::adopt(std::move(*left), keeping_.notes, reason);
  leftTakes_.erase(left);
  if (!kept) return false;
  kept_ = std::move(kept);
  {
    std::lock_guard lock(takeMutex_);
    take_.useFile(kept_->file());
    haltedPosition_ = take_.size();
    // Nothing of it is saved yet.
    savedRevision_ = writer_.revision() - 1;
  }
  fileName_ = fileName;
  deviceType_ = "WaveAudio";
  open_ = true;
  device_.setStreamsWanted(audio::StreamUser::kRecorder, true);
  return true;
}

void WaveRecorder::deleteUnsavedTake(const std::string& id) {
  const auto left = std::find_if(leftTakes_.begin(), leftTakes_.end(),
                                 [&](const LeftTake& take) { return take.id() == id; });
  if (left == leftTakes_.end()) return;
  left->remove();
  leftTakes_.erase(left);
}

void WaveRecorder::record() {
  if (!open_ || recording_) return;
  passTakeFrom_ = haltedPosition_;
  if (startPoint_) passTakeFrom_ = std::max<Frames>(0, *startPoint_) * audio::kFramesPerMillisecond;
  startPoint_.reset();
  // What the singer hears from now + outputDelay on was played from now on: the take starts
  // there, so the voice lands beside the accompaniment it was sung to.
  passHeardFrom_ = device_.now() + device_.outputDelay();
  if (kept_) kept_->setSaved(false);
  {
    std::lock_guard lock(takeMutex_);
    writer_.beginPass(passTakeFrom_, passHeardFrom_);
  }
  recording_ = true;
  meter_.countClips(true);
}

void WaveRecorder::stop() {
  if (!open_ || !recording_) return;
  // The pass comes to rest on the millisecond grid, as the accompaniment does: it ends at the
  // whole millisecond nearest the position now (a fraction of a millisecond ahead, or behind),
  // so a pass that resumes from the position read here begins exactly where this one ended.
  const Frames reached = passTakeFrom_ + std::max<Frames>(0, device_.now() - passHeardFrom_);
  haltedPosition_ = std::max(passTakeFrom_, onMillisecondGrid(reached));
  {
    std::lock_guard lock(takeMutex_);
    writer_.endPass(passHeardFrom_ + (haltedPosition_ - passTakeFrom_));
  }
  recording_ = false;
  meter_.countClips(false);
}

void WaveRecorder::save() {
  // With nothing open there is nothing to save: like any command that cannot be carried out,
  // it changes nothing.
  saveFoundNothing_ = false;
  if (!open_) {
    saveError_.clear();
    saveFoundNothing_ = true;
    return;
  }
  if (!waitForStoppedAudio()) {
    const SaveTarget target = locateSaveTarget(fileName_);
    const std::string reason =
        "停止前最后一段录音一直没有从声音服务器送到，录音仍完整保留在内存中，请稍后再保存一次。";
    saveError_ = target.path.empty() ? "无法保存录音：" + reason : saveFailure(target.path, reason);
    return;
  }
  // The disk gets a snapshot, so the writer goes on placing audio (into a pass still recording,
  // say) however long the write and its flush take.
  Take snapshot;
  std::uint64_t revision = 0;
  {
    std::lock_guard lock(takeMutex_);
    writer_.finishEndedPasses();
    snapshot = take_.snapshot();
    revision = writer_.revision();
  }
  // A take that no audio ever reached (started while no sound server ran) is no file: an empty
  // WAV would pass for a take that was sung.
  if (snapshot.empty()) {
    saveError_.clear();
    saveFoundNothing_ = true;
    return;
  }
  const SaveResult result = saveTake(snapshot, fileName_, io_);
  {
    // Let go under the lock: the writer decides by a chunk's use count whether it may write into
    // it, and the lock puts this thread's reads of the chunk before those writes.
    std::lock_guard lock(takeMutex_);
    snapshot.clear();
  }
  saveError_ = result.error;
  if (!result.ok) return;
  savedRevision_ = revision;
  if (kept_ && !recording_) kept_->setSaved(!hasUnsavedAudio());
  std::erase_if(takeFiles_, [&](const FileIdentity& file) {
    return file.device == result.written.device && file.inode == result.written.inode;
  });
  takeFiles_.push_back(result.written);
}

std::string WaveRecorder::savePath() const { return locateSaveTarget(fileName_).path; }

bool WaveRecorder::saveReplacesOtherFile() const {
  if (!open_) return false;
  const std::string path = savePath();
  std::error_code error;
  // A folder is no file to replace: the save says so itself.
  if (path.empty() || std::filesystem::is_directory(path, error)) return false;
  const std::optional<FileIdentity> existing = identityOfFile(path);
  return existing && std::find(takeFiles_.begin(), takeFiles_.end(), *existing) == takeFiles_.end();
}

bool WaveRecorder::waitForStoppedAudio(std::chrono::milliseconds stallLimit) {
  // Lock order: placedMutex_, then takeMutex_; the writer never holds both.
  const auto arrived = [&] {
    std::lock_guard take(takeMutex_);
    return writer_.endedPassesArrived();
  };
  std::unique_lock lock(placedMutex_);
  auto progressed = std::chrono::steady_clock::now();
  for (;;) {
    const std::uint64_t seen = placed_;
    if (arrived()) return true;
    // The audio thread wakes the writer only every kWakeFrames, so what came since is placed
    // at our word. However late a burst comes, it is waited for while blocks keep coming in.
    wake_.release();
    placedChanged_.wait_for(lock,
                            std::chrono::milliseconds(kWakeFrames / audio::kFramesPerMillisecond),
                            [&] { return placed_ != seen || arrived(); });
    const auto now = std::chrono::steady_clock::now();
    if (placed_ != seen) {
      progressed = now;
    } else if (now - progressed >= stallLimit) {
      return arrived();
    }
  }
}

Frames WaveRecorder::positionFrames() const {
  if (!open_) return 0;
  if (!recording_) return haltedPosition_;
  return passTakeFrom_ + std::max<Frames>(0, device_.now() - passHeardFrom_);
}

double WaveRecorder::Position() const {
  return static_cast<double>(positionFrames()) / audio::kFramesPerMillisecond;
}

bool WaveRecorder::hasUnsavedAudio() const {
  if (!open_) return false;
  if (recording_) return true;
  std::lock_guard lock(takeMutex_);
  return !writer_.endedPassesPlaced() || writer_.revision() != savedRevision_;
}

namespace {

// The take's frames copied out of a snapshot: the copy never changes, so the audio thread reads
// it without a lock, however the take goes on.
class TakeCopy final : public TakeFrames {
 public:
  explicit TakeCopy(std::vector<std::int16_t> samples) : samples_(std::move(samples)) {}
  Frames size() const noexcept override { return static_cast<Frames>(samples_.size()); }
  void read(Frames from, std::span<std::int16_t> out) const noexcept override {
    const Frames size = this->size();
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Frames at = from + static_cast<Frames>(i);
      out[i] = at >= 0 && at < size ? samples_[static_cast<std::size_t>(at)] : std::int16_t{0};
    }
  }

 private:
  std::vector<std::int16_t> samples_;
};

// Input that arrived longer ago than this is no live level: the stream stopped delivering.
constexpr Frames kLiveFrames = audio::kRate / 2;

}  // namespace

std::span<const float> WaveRecorder::takePeaks() const {
  std::lock_guard lock(takeMutex_);
  peaks_.update(take_);
  return peaks_.peaks();
}

std::uint64_t WaveRecorder::takePeaksRevision() const {
  std::lock_guard lock(takeMutex_);
  peaks_.update(take_);
  return peaks_.revision();
}

InputLevel WaveRecorder::inputLevel() const {
  const ClockTime latest = meter_.latest();
  if (!open_ || latest <= 0 || device_.now() - latest > kLiveFrames) return {};
  return {.live = true, .peak = meter_.peak(kLevelFrames)};
}

std::shared_ptr<const TakeFrames> WaveRecorder::takeFrames() const {
  if (!open_) return nullptr;
  // Copied from a snapshot without the lock, so the writer goes on placing meanwhile.
  Take snapshot;
  {
    std::lock_guard lock(takeMutex_);
    snapshot = take_.snapshot();
  }
  std::vector<std::int16_t> samples;
  samples.reserve(static_cast<std::size_t>(snapshot.size()));
  snapshot.forEachRun(0, [&](std::span<const std::int16_t> run) {
    samples.insert(samples.end(), run.begin(), run.end());
    return true;
  });
  {
    std::lock_guard lock(takeMutex_);
    snapshot.clear();
  }
  return std::make_shared<TakeCopy>(std::move(samples));
}

}  // namespace media

#include "media/recorder/take_writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>

namespace media {

using audio::ClockTime;
using audio::Frames;

namespace {

// Input frames that must go on showing a step back before it is believed (half a second):
// stamps that fall behind for a few blocks come back, while a restart stays. A step ahead is
// lost audio and is believed at once.
constexpr Frames kConfirmFrames = audio::kRate / 2;
// The resampler is fed this far (frames) past a pass's end, so its filter delivers every frame
// up to the end.
constexpr Frames kResamplerTail = 64;
// Resampled audio goes back to whole frames once the clocks have agreed this long (frames).
constexpr Frames kCalmBeforeWholeFrames = 2 * audio::kRate;
// A resampled pass whose target lies this far (frames) from where the resampler stands begins
// afresh at the target, as after a gap, rather than slewing there (2 ms).
constexpr double kRestartError = 2.0 * audio::kFramesPerMillisecond;
// The resampler closes a phase error over about this many frames.
constexpr double kPhaseCorrectionFrames = 0.5 * audio::kRate;

}  // namespace

TakeWriter::TakeWriter(Take& take, const CheckedMutex* guard)
    : take_(take), guard_(guard) {}

TakeWriter::~TakeWriter() = default;

void TakeWriter::checkSerialised() const { assert(guard_ == nullptr || guard_->heldHere()); }

std::uint64_t TakeWriter::revision() const {
  checkSerialised();
  return revision_;
}

bool TakeWriter::resampling() const {
  checkSerialised();
  return resampling_;
}

std::int16_t TakeWriter::toSample(float x) noexcept {
  const double scaled = static_cast<double>(x) * 32768.0;
  if (std::isnan(scaled)) return 0;
  // Clamped before rounding, so even an infinite sample lands on the nearest end.
  return static_cast<std::int16_t>(std::lrint(std::clamp(scaled, -32768.0, 32767.0)));
}

void TakeWriter::beginPass(Frames takeFrom, ClockTime heardFrom) {
  checkSerialised();
  passes_.push_back({.takeFrom = takeFrom, .heardFrom = heardFrom});
}

void TakeWriter::endPass(ClockTime heardUntil) {
  checkSerialised();
  if (!passes_.empty() && passes_.back().heardUntil == kOpenEnd) {
    passes_.back().heardUntil = heardUntil;
  }
}

void TakeWriter::dropPasses() {
  checkSerialised();
  passes_.clear();
  active_ = false;
  resampler_.stop();
  fades_.forget();
  ++revision_;
}

bool TakeWriter::endedPassesPlaced() const {
  checkSerialised();
  return std::none_of(passes_.begin(), passes_.end(),
                      [](const Pass& p) { return p.heardUntil != kOpenEnd; });
}

bool TakeWriter::activePass(Pass& pass) {
  if (passes_.empty()) return false;
  pass = passes_.front();
  return true;
}

void TakeWriter::activate(const Pass& pass) {
  active_ = true;
  pass_ = pass;
  fades_.begin(pass.takeFrom, take_.size());
  nextPos_ = pass.takeFrom;
  wroteAny_ = false;
  resampler_.stop();
  calmFrames_ = 0;
  resampling_ = clock_.offRate();
}

Frames TakeWriter::passEndPosition() const {
  if (pass_.heardUntil == kOpenEnd) return std::numeric_limits<Frames>::max();
  return pass_.takeFrom + std::max<Frames>(0, pass_.heardUntil - pass_.heardFrom);
}

void TakeWriter::finishActive() {
  writeResampled(resampler_.drain());
  if (wroteAny_ && fades_.fadeOut(take_, std::min(nextPos_, passEndPosition()))) ++revision_;
  active_ = false;
  if (!passes_.empty()) passes_.pop_front();
}

void TakeWriter::finishEndedPasses() {
  checkSerialised();
  if (!held_.empty()) releaseHeld(heldFrames_ >= kConfirmFrames / 4);
  Pass pass;
  while (activePass(pass) && pass.heardUntil != kOpenEnd) {
    if (!active_) activate(pass);
    pass_.heardUntil = pass.heardUntil;
    finishActive();
  }
}

bool TakeWriter::endedPassesArrived() const {
  checkSerialised();
  return std::none_of(passes_.begin(), passes_.end(), [&](const Pass& p) {
    return p.heardUntil != kOpenEnd && p.heardUntil > p.heardFrom &&
           arrivedEnd_ < static_cast<double>(p.heardUntil);
  });
}


double TakeWriter::expectedStamp(Frames after) const {
  if (resampling_) return clock_.clockTimeAt(clock_.counted() + after);
  return lastStampEnd_ + static_cast<double>(after);
}

bool TakeWriter::frontPassEndArrived() const {
  return !passes_.empty() && passes_.front().heardUntil != kOpenEnd &&
         arrivedEnd_ >= static_cast<double>(passes_.front().heardUntil);
}

void TakeWriter::place(const float* samples, Frames frames, ClockTime inputTime) {
  checkSerialised();
  if (frames <= 0) return;
  jitter_.follow(frames, inputTime);
  if (!started_) {
    started_ = true;
    lastStampEnd_ = static_cast<double>(inputTime);
  }
  const double expected = expectedStamp(heldFrames_);
  const double offset = static_cast<double>(inputTime) - expected;
  const auto length = static_cast<double>(frames);
  arrivedEnd_ = std::max({arrivedEnd_, static_cast<double>(inputTime) + length, expected + length});
  const bool near = std::abs(offset) <= jitter_.stepTolerance();
  if (held_.empty() && near) {
    placeBlock(samples, frames, inputTime, offset);
    return;
  }
  if (offset > jitter_.stepTolerance()) {
    // A stamp ahead of where its block follows on: the stream lost audio (a period a loaded
    // server skipped). What was held back comes in where it followed on, and this block goes to
    // its stamp at once: holding it would let further losses within the wait go unseen and
    // shift the rest of the take by them.
    if (!held_.empty()) releaseHeld(false);
    held_.push_back({{samples, samples + frames}, inputTime, offset});
    heldFrames_ += frames;
    releaseHeld(true);
    return;
  }
  // A stamp behind where the block follows on: hold the audio until it shows whether the stamps
  // fell behind and come back (place it as it follows on) or stay (a step back: a restart).
  held_.push_back({{samples, samples + frames}, inputTime, offset});
  heldFrames_ += frames;
  if (near) {
    releaseHeld(false);
  } else if (heldFrames_ >= kConfirmFrames) {
    releaseHeld(true);
  } else if (frontPassEndArrived()) {
    // The pass's audio is all here; decide on what there is, so it can be completed.
    releaseHeld(heldFrames_ >= kConfirmFrames / 4);
  }
}

void TakeWriter::releaseHeld(bool mayStep) {
  double step = 0.0;
  if (mayStep) {
    std::vector<double> offsets;
    for (const HeldBlock& b : held_) offsets.push_back(b.offset);
    const auto middle = offsets.begin() + static_cast<std::ptrdiff_t>(offsets.size() / 2);
    std::nth_element(offsets.begin(), middle, offsets.end());
    if (std::abs(*middle) > jitter_.stepTolerance()) step = std::round(*middle);
  }
  if (step != 0.0) {
    // What the stamps had already drifted to before the step is the input's rate, not a gap.
    std::vector<double> recent(recentOffsets_.begin(),
                               recentOffsets_.begin() + static_cast<std::ptrdiff_t>(recentCount_));
    double level = 0.0;
    if (!recent.empty()) {
      const auto middle = recent.begin() + static_cast<std::ptrdiff_t>(recent.size() / 2);
      std::nth_element(recent.begin(), middle, recent.end());
      level = *middle;
    }
    clock_.shift(step - level);
    if (!resampling_) lastStampEnd_ += step;
    recentCount_ = 0;
  }
  std::deque<HeldBlock> held;
  held.swap(held_);
  heldFrames_ = 0;
  for (const HeldBlock& b : held) {
    placeBlock(b.samples.data(), static_cast<Frames>(b.samples.size()), b.stamp, b.offset - step);
  }
}

void TakeWriter::placeBlock(const float* samples, Frames frames, ClockTime inputTime,
                            double offset) {
  const Frames inputFrame = clock_.counted();
  if (std::abs(offset) <= jitter_.stepTolerance()) {
    clock_.addBlock(frames, static_cast<double>(inputTime));
    recentOffsets_[recentNext_] = offset;
    recentNext_ = (recentNext_ + 1) % kLevelBlocks;
    recentCount_ = std::min(recentCount_ + 1, kLevelBlocks);
  } else {
    // Stamps that jumped and came back: the block belongs where it followed on.
    clock_.addBlock(frames, static_cast<double>(inputTime) - offset);
  }
  // Only evidence over a long window moves a pass on to resampling.
  if (active_ && clock_.offRate()) resampling_ = true;
  const double smooth = clock_.clockTimeAt(inputFrame);

  // Whole-frame placement: a block follows on from the last one, so stamp jitter never moves
  // audio by a frame; only a step held and confirmed above moves it.
  const double stamp = resampling_ ? std::round(smooth) : lastStampEnd_;
  lastStampEnd_ = stamp + static_cast<double>(frames);

  Pass pass;
  while (activePass(pass)) {
    if (!active_) activate(pass);
    pass_.heardUntil = pass.heardUntil;
    bool complete = false;
    if (resampling_) {
      placeResampled(samples, frames, smooth);
      const double tail = static_cast<double>(pass_.heardUntil) + kResamplerTail;
      complete = pass_.heardUntil != kOpenEnd &&
                 smooth + static_cast<double>(frames) * clock_.ratio() >= tail;
    } else {
      placeLocked(samples, frames, static_cast<ClockTime>(stamp));
      complete = pass_.heardUntil != kOpenEnd &&
                 static_cast<ClockTime>(stamp) + frames >= pass_.heardUntil;
    }
    if (!complete) break;
    finishActive();  // the next pass may begin within this same block
  }
}

void TakeWriter::placeLocked(const float* samples, Frames frames, ClockTime stamp) {
  const Frames from = std::clamp<Frames>(pass_.heardFrom - stamp, 0, frames);
  const Frames to = pass_.heardUntil == kOpenEnd
                        ? frames
                        : std::clamp<Frames>(pass_.heardUntil - stamp, 0, frames);
  if (from >= to) return;
  const Frames position = pass_.takeFrom + (stamp + from - pass_.heardFrom);
  if (position > nextPos_) putSilence(nextPos_, position - nextPos_);  // dropped blocks
  put(position, {samples + from, static_cast<std::size_t>(to - from)});
  nextPos_ = position + (to - from);
}

void TakeWriter::writeResampled(std::span<const float> samples) {
  putBeforePassEnd(nextPos_, samples);
  nextPos_ += std::ssize(samples);
}

void TakeWriter::placeResampled(const float* samples, Frames frames, double firstFrameTime) {
  const double period = clock_.ratio();
  const auto frameAt = [&](double t) {
    return std::clamp<Frames>(static_cast<Frames>(std::ceil((t - firstFrameTime) / period)), 0,
                              frames);
  };
  const Frames from = frameAt(static_cast<double>(pass_.heardFrom));
  const Frames to = pass_.heardUntil == kOpenEnd
                        ? frames
                        : frameAt(static_cast<double>(pass_.heardUntil) + kResamplerTail);
  if (from >= to) return;
  // Where the first frame fed now belongs in the take, in fractional frames.
  const double target = static_cast<double>(pass_.takeFrom) + firstFrameTime +
                        static_cast<double>(from) * period - static_cast<double>(pass_.heardFrom);
  if (!resampler_.running() && !resampler_.start()) return;
  double error = target - static_cast<double>(nextPos_ + resampler_.delay());
  if (std::abs(error) > kRestartError) {
    // A gap (silence in its place) or a restart of the stream: begin afresh at the stamp.
    writeResampled(resampler_.drain());
    const auto position = static_cast<Frames>(std::llround(target));
    if (position > nextPos_) putSilence(nextPos_, position - nextPos_);
    nextPos_ = position;
    if (!resampler_.start()) return;
    error = target - static_cast<double>(position);
  }
  if (!clock_.offRate() && std::abs(error) < 0.5) {
    calmFrames_ += to - from;
  } else {
    calmFrames_ = 0;
  }
  if (calmFrames_ >= kCalmBeforeWholeFrames) {
    returnToWholeFrames(samples, frames, from, to, target);
    return;
  }
  // Output runs at the fitted rate, nudged to close the phase error.
  const double rate = period + error / kPhaseCorrectionFrames;
  writeResampled(resampler_.feed(samples + from, static_cast<int>(to - from), rate));
  lastInput_.assign(samples + from, samples + to);
  lastInputTarget_ = target;
}

void TakeWriter::returnToWholeFrames(const float* samples, Frames frames, Frames from, Frames to,
                                     double target) {
  // The clocks agree again (a stamp had jumped, say): place whole frames from here on. What the
  // resampler still holds is the end of the last block; it goes in as it was captured.
  const auto position = static_cast<Frames>(std::llround(target));
  const auto lastStart = static_cast<Frames>(std::llround(lastInputTarget_));
  std::vector<float> held;
  for (Frames at = nextPos_; at < position; ++at) {
    const Frames i = at - lastStart;
    held.push_back(i >= 0 && i < static_cast<Frames>(lastInput_.size()) ? lastInput_[i] : 0.0f);
  }
  resampler_.stop();
  resampling_ = false;
  calmFrames_ = 0;
  putBeforePassEnd(nextPos_, held);
  putBeforePassEnd(position, {samples + from, static_cast<std::size_t>(to - from)});
  nextPos_ = position + (to - from);
  // The next block follows on from this one in whole frames.
  lastStampEnd_ = static_cast<double>(position - from - pass_.takeFrom + pass_.heardFrom + frames);
}

void TakeWriter::put(Frames position, std::span<const float> samples) {
  if (samples.empty()) return;
  scratch_.resize(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    scratch_[i] = fades_.blendIn(take_, position + static_cast<Frames>(i), toSample(samples[i]));
  }
  take_.write(position, scratch_);
  wroteAny_ = true;
  ++revision_;
}

void TakeWriter::putBeforePassEnd(Frames position, std::span<const float> samples) {
  const Frames keep = std::clamp<Frames>(passEndPosition() - position, 0, std::ssize(samples));
  put(position, samples.first(static_cast<std::size_t>(keep)));
}

void TakeWriter::putSilence(Frames position, Frames count) {
  static constexpr float kZeros[1024] = {};
  for (Frames done = 0; done < count;) {
    const Frames run = std::min<Frames>(count - done, 1024);
    put(position + done, {kZeros, static_cast<std::size_t>(run)});
    done += run;
  }
}

}  // namespace media

/*
 * Plays a known signal over whatever the device is playing, records what comes back and turns the
 * lag into a latency correction. The constructor puts the probe in front of the attached renderer
 * and listener, which go on being served through it, and starts a waiting thread. The audio
 * callbacks fill the probe's buffer and wake that thread, which runs the analysis off the audio
 * thread. finish() joins it, hands the device back and stores the correction; destruction without
 * finish() cancels the wait and also hands back.
 */
#include "audio/latency_measurement.h"

#include <algorithm>

namespace audio {
namespace {

LatencyOutcome outcomeOf(RoundTripVerdict verdict) {
  switch (verdict) {
    case RoundTripVerdict::kMeasured:
      return LatencyOutcome::kMeasured;
    case RoundTripVerdict::kNothingHeard:
      return LatencyOutcome::kNothingHeard;
    case RoundTripVerdict::kClipped:
      return LatencyOutcome::kClipped;
    case RoundTripVerdict::kTooNoisy:
      return LatencyOutcome::kTooNoisy;
    case RoundTripVerdict::kDisagree:
      return LatencyOutcome::kDisagree;
  }
  // Reached only by a value outside the enumerators.
  return LatencyOutcome::kNothingHeard;
}

}  // namespace

LatencyMeasurement::Probe::Probe(const RoundTripSignal& signal, ClockTime start,
                                 PlaybackRenderer* renderer, CaptureListener* listener,
                                 std::binary_semaphore& complete)
    : signal_(signal),
      start_(start),
      renderer_(renderer),
      listener_(listener),
      completeSignal_(complete),
      capture_(static_cast<std::size_t>(RoundTripSignal::kLength), 0.0f) {}

void LatencyMeasurement::Probe::render(float* out, Frames frames, ClockTime heardAt) noexcept {
  if (renderer_ != nullptr) {
    renderer_->render(out, frames, heardAt);
  } else {
    std::fill_n(out, frames * kPlaybackChannels, 0.0f);
  }
  // The part of this block that overlaps the signal: with start_ 1000 and heardAt 800, frame 200
  // of the block carries sample 0. Without overlap `to` does not exceed `from` and the loop is
  // skipped.
  const Frames from = std::max<Frames>(0, start_ - heardAt);
  const Frames to = std::min<Frames>(frames, start_ + RoundTripSignal::kLength - heardAt);
  for (Frames i = from; i < to; ++i) {
    const float s = signal_.at(heardAt + i - start_);
    for (int c = 0; c < kPlaybackChannels; ++c) out[i * kPlaybackChannels + c] += s;
  }
}

void LatencyMeasurement::Probe::captured(const float* in, Frames frames,
                                         ClockTime inputTime) noexcept {
  if (listener_ != nullptr) listener_->captured(in, frames, inputTime);
  // Notes that a block came at all, even a silent one; finish() uses it to tell a broken-off run
  // from one without capture.
  heard_.store(true, std::memory_order_relaxed);
  // Once complete, the buffer is left to the waiting thread, which may be analysing it.
  if (complete_.load(std::memory_order_relaxed)) return;
  const Frames from = std::max<Frames>(0, start_ - inputTime);
  const Frames to = std::min<Frames>(frames, start_ + RoundTripSignal::kLength - inputTime);
  constexpr float kShare = 1.0f / kCaptureChannels;
  for (Frames i = from; i < to; ++i) {
    float sum = 0.0f;
    for (int c = 0; c < kCaptureChannels; ++c) sum += in[i * kCaptureChannels + c];
    // Placed by input time rather than appended, so a dropped block leaves zeros and what follows
    // keeps its true lag.
    capture_[static_cast<std::size_t>(inputTime + i - start_)] = sum * kShare;
  }
  if (inputTime + frames >= start_ + RoundTripSignal::kLength) {
    // Release order makes the samples stored above visible to a thread that reads the flag with
    // acquire; the semaphore is released after it, so the woken thread finds the flag set.
    complete_.store(true, std::memory_order_release);
    completeSignal_.release();
  }
}

// The device must have a latency calibration, as the pointer is dereferenced here.
LatencyMeasurement::LatencyMeasurement(Device& device)
    : device_(device),
      calibration_(*device.latencyCalibration()),
      renderer_(device.renderer()),
      listener_(device.captureListener()),
      // Where nothing has been rendered yet: the signal starts with what is heard first.
      probe_(signal_, device.now() + device.outputDelay(), renderer_, listener_, completeSignal_) {
  device_.setStreamsWanted(StreamUser::kMeasurement, true);
  device_.setRenderer(&probe_);
  device_.setCaptureListener(&probe_);
  waiter_ = std::thread([this] { wait(); });
}

LatencyMeasurement::~LatencyMeasurement() {
  // Set before the release, so that the waiter, once woken, sees it and skips the analysis.
  cancelled_.store(true);
  completeSignal_.release();
  if (waiter_.joinable()) waiter_.join();
  handBack();
}

void LatencyMeasurement::wait() {
  // The time allowed for the streams to start plus the signal's own length.
  const auto limit = std::chrono::steady_clock::now() + kStartLimit +
                     std::chrono::milliseconds(RoundTripSignal::kLength * 1000 / kRate);
  while (!probe_.complete() && !cancelled_.load()) {
    // A timeout ends the wait without a finding. After a wake the loop looks at both flags again,
    // since completion and cancelling share this semaphore.
    if (!completeSignal_.try_acquire_until(limit)) break;
  }
  if (probe_.complete() && !cancelled_.load()) {
    RoundTripAnalysis analysis;
    finding_ = analysis.analyse(probe_.capture());
  }
  finished_.store(true, std::memory_order_release);
}

void LatencyMeasurement::handBack() {
  // Runs once, though both finish() and the destructor call it.
  if (handedBack_) return;
  handedBack_ = true;
  // Only what still stands where the probe was put: whoever detached it meanwhile (a player
  // or recorder being destroyed) had its reasons.
  if (device_.renderer() == static_cast<PlaybackRenderer*>(&probe_)) device_.setRenderer(renderer_);
  if (device_.captureListener() == static_cast<CaptureListener*>(&probe_))
    device_.setCaptureListener(listener_);
  device_.setStreamsWanted(StreamUser::kMeasurement, false);
}

LatencyResult LatencyMeasurement::finish() {
  // Blocks until the waiter is done; after the join finding_ can be read without a lock.
  if (waiter_.joinable()) waiter_.join();
  handBack();
  LatencyResult result;
  result.pair = calibration_.pair();
  result.before = calibration_.correction(result.pair);
  result.correction = result.before;
  if (!finding_) {
    result.outcome =
        probe_.heardAnything() ? LatencyOutcome::kInterrupted : LatencyOutcome::kNoSound;
    return result;
  }
  result.finding = *finding_;
  result.outcome = outcomeOf(finding_->verdict);
  // With no known pair there is nothing to keep the correction under, so even a good measurement
  // is not stored.
  if (!result.pair.known()) result.outcome = LatencyOutcome::kInterrupted;
  if (result.outcome != LatencyOutcome::kMeasured) return result;
  // The lag was measured on input times already shifted by the correction in force.
  result.correction =
      static_cast<double>(LatencyCalibration::appliedFrames(result.before)) + finding_->lag;
  result.saveError = calibration_.setCorrection(result.pair, result.correction);
  return result;
}

}  // namespace audio

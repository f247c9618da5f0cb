#include "audio/pulse_clock_estimate.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace audio {
namespace {

// On pipewire-pulse: steps of the read index the quantum is learnt from before the line starts.
constexpr int kQuantumSteps = 3;
// The capture readings of PulseAudio stray from the truth by 1-8 ms for tens of milliseconds at
// a time (dozens of quick readings in a row), most of all in the first seconds of a stream. Its
// line starts from many readings and keeps a wide window, so such an excursion neither starts it
// off the mark nor steers it; and it steers only a little harder at the start, as a monitor's
// slope is known and another input's is learnt over seconds. pipewire-pulse (a quantum known)
// keeps the short window: its index falls behind and catches up for real, and the stamps must
// follow that within a few readings.
constexpr int kCaptureWindow = 31;
constexpr int kCaptureStartReadings = 21;
constexpr double kCaptureStartBoost = 3;
// A PulseAudio monitor's readings are late, never early, once its stream runs (see the header): a
// late reading names an earlier frame for the same clock time, so its error against the line is
// positive. Its line keeps the widest window and, once settled, follows its fourth lowest error,
// so that a few readings below the rest (a reply stamped a little late) do not pull it, while all
// but four of them may lag: on a busy machine they lag for over a second at a time. Until then
// it follows the median: a session's first readings scatter both ways, and a line started on
// their low edge stamps the session's first capture early, before the instant the clock carried
// on from, where it is dropped.
constexpr int kMonitorWindow = LineTracker::kMaxWindow;
constexpr double kMonitorQuantile = 3.0 / (kMonitorWindow - 1);

Frames usecToFrames(std::uint64_t usec) {
  return static_cast<Frames>(usec * kRate / 1'000'000);
}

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
          .settleReadings = PulseClockEstimate::kSettleReadings};
}
LineTracker::Config captureLineConfig(Frames quantum, bool monitor) {
  const bool pulseMonitor = monitor && quantum == 0;
  return {.nominalSlope = 1.0,
          .maxSlopeError = monitor ? 0.0 : 3e-4,
          .snap = std::max(8.0 * kFramesPerMillisecond, 1.5 * static_cast<double>(quantum)),
          .clip = std::max(0.5 * kFramesPerMillisecond, 0.5 * static_cast<double>(quantum)),
          .startBoost = quantum > 0 ? 8 : kCaptureStartBoost,
          .settleReadings = PulseClockEstimate::kSettleReadings,
          .window = quantum > 0 ? 7 : pulseMonitor ? kMonitorWindow : kCaptureWindow,
          .startReadings = quantum > 0 ? 3 : kCaptureStartReadings,
          .quantile = pulseMonitor ? kMonitorQuantile : 0.5,
          .medianReadings = PulseClockEstimate::kSettleReadings};
}

}  // namespace

PulseClockEstimate::PulseClockEstimate(const Setup& setup)
    : setup_(setup),
      playbackLine_(playbackLineConfig(0)),
      captureLine_(captureLineConfig(0, setup.captureIsMonitor)) {}

std::int64_t PulseClockEstimate::measuredAt(const TimingReply& reply) noexcept {
  // The stamp has a microsecond's resolution.
  if (reply.serverNs >= reply.askedNs - 1000 && reply.serverNs <= reply.repliedNs + 1000)
    return reply.serverNs;
  return reply.askedNs + (reply.repliedNs - reply.askedNs) / 2;
}

void PulseClockEstimate::playbackReplied(const TimingReply& reply) noexcept {
  lastReplyNs_ = reply.repliedNs;
  if (reply.repliedNs - reply.askedNs > kMaxRoundTripNs || !reply.indexValid) return;
  const Frames readIndex = reply.index;
  if (!playbackRunning_) {
    // Before the server plays the stream its index stands still; the line starts from the first
    // reading whose index has moved. pipewire-pulse moves it a quantum at a time: the line
    // starts there once the quantum is known.
    const Frames step = lastReadIndex_ >= 0 ? readIndex - lastReadIndex_ : 0;
    lastReadIndex_ = readIndex;
    if (step <= 0) return;
    if (setup_.onPipeWire) {
      quantum_ = std::gcd(quantum_, step);
      if (++quantumSteps_ < kQuantumSteps) return;
    }
    playbackRunning_ = true;
    playbackLine_ = LineTracker(playbackLineConfig(quantum_));
    captureLine_ = LineTracker(captureLineConfig(quantum_, setup_.captureIsMonitor));
  }
  // The frame being heard when the server measured: what it had read less what the sink still
  // held. pipewire-pulse reports the index of the last graph cycle, on average half a quantum
  // before the reply's stamp, and the sink plays a quantum after it was read.
  const double heard = static_cast<double>(readIndex - usecToFrames(reply.sinkUsec)) -
                       0.5 * static_cast<double>(quantum_);
  playbackLine_.observe(sinceOpened(measuredAt(reply)), heard);
}

bool PulseClockEstimate::captureReplied(const TimingReply& reply) noexcept {
  if (reply.repliedNs - reply.askedNs > kMaxRoundTripNs || !reply.indexValid ||
      !playbackLine_.locked()) {
    return false;
  }
  // The record-stream frame reaching the input when the server measured: what its queue had
  // taken plus what the source device still held. For a monitor the sink's latency comes off,
  // so the input is where the monitored sink is heard. On pipewire-pulse the index is the last
  // graph cycle's, on average half a quantum old.
  const double reaching = static_cast<double>(reply.index + usecToFrames(reply.sourceUsec) -
                                              usecToFrames(reply.sinkUsec)) +
                          0.5 * static_cast<double>(quantum_);
  const bool wasSettled = captureSettled();
  captureLine_.observe(reaching, static_cast<double>(setup_.origin) +
                                     playbackLine_.at(sinceOpened(measuredAt(reply))));
  return !wasSettled && captureSettled();
}

ClockLine PulseClockEstimate::line() const noexcept {
  const std::int64_t originNs = setup_.openedNs + static_cast<std::int64_t>(playbackLine_.lastX());
  return {.originNs = originNs,
          .atOrigin = static_cast<double>(setup_.origin) + playbackLine_.at(sinceOpened(originNs)),
          .slope = playbackLine_.slope(),
          .untilNs = lastReplyNs_ + kMaxExtrapolationNs};
}

ClockTime PulseClockEstimate::inputTime(Frames index) const noexcept {
  return static_cast<ClockTime>(std::llround(captureLine_.at(static_cast<double>(index))));
}

std::int64_t PulseClockEstimate::timingIntervalUsec() const noexcept {
  const int readings = std::min(playbackLine_.readings(), captureLine_.readings());
  return readings >= kSettleReadings    ? kSettledIntervalUsec
         : readings >= kSettledReadings ? kIntervalUsec
                                        : kStartIntervalUsec;
}

}  // namespace audio

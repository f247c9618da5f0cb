// One measurement of the latency a device's sound server does not report, for the output and
// input the streams run on.
//
// It plays a RoundTripSignal on the device and captures it, standing in front of whatever
// renders and listens there: both still run (what the renderer plays is heard with the signal,
// and what is captured reaches the listener too), and both are handed back at the end. The
// signal is placed by heardAt and the capture by inputTime, so the round trip is measured on the
// engine's own clock: everything the server reports, and the correction already applied, is in
// those two already, and the lag between them is what is left over. The new correction is the
// one applied plus that lag. The analysis (RoundTripAnalysis) runs on a thread of its own; a
// refusal keeps the correction as it was.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "audio/device.h"
#include "audio/round_trip_analysis.h"
#include "audio/round_trip_signal.h"

namespace audio {

enum class LatencyOutcome {
  kMeasured,      // the correction is kept
  kNothingHeard,  // the signal did not come back
  kClipped,       // it came back too loud
  kTooNoisy,      // it came back, but not well above the noise
  kDisagree,      // its bursts came back too far apart
  kInterrupted,   // the capture broke off (the server went away), or the devices are unknown
  kNoSound,       // the streams never ran: no sound server
};

struct LatencyResult {
  LatencyOutcome outcome = LatencyOutcome::kNoSound;
  RoundTripFinding finding;          // the analysis, when it ran
  DevicePair pair;                   // the devices measured
  std::optional<double> before;      // the correction before, in frames
  std::optional<double> correction;  // the one in force now: the new one if measured
  std::string saveError;             // why it could not be kept for later runs, in Chinese
};

class LatencyMeasurement {
 public:
  // How long the streams may take to start, beyond the signal's own length, before the
  // measurement gives up.
  static constexpr std::chrono::seconds kStartLimit{15};

  // UI thread. Starts at once: wants the streams and stands in front of the device's renderer
  // and listener. `device` must have a latencyCalibration() and outlive the measurement.
  explicit LatencyMeasurement(Device& device);
  // UI thread. Gives up on a measurement not finished, and hands back what finish() would.
  ~LatencyMeasurement();
  LatencyMeasurement(const LatencyMeasurement&) = delete;
  LatencyMeasurement& operator=(const LatencyMeasurement&) = delete;

  // Any thread. Whether the signal has come back and been analysed, or the measurement gave up.
  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  // UI thread, once finished(): hands the renderer and the listener back, keeps the new
  // correction if the measurement holds, and says what came of it. Once only.
  LatencyResult finish();

 private:
  // Plays the signal from clock time `start` over what the renderer plays, and lays the capture
  // on the clock from there; both pass on to the renderer and listener it stands in front of.
  class Probe final : public PlaybackRenderer, public CaptureListener {
   public:
    Probe(const RoundTripSignal& signal, ClockTime start, PlaybackRenderer* renderer,
          CaptureListener* listener, std::binary_semaphore& complete);
    void render(float* out, Frames frames, ClockTime heardAt) noexcept override;
    void captured(const float* in, Frames frames, ClockTime inputTime) noexcept override;

    // Any thread. Whether capture up to the signal's end has arrived; once it has, the
    // capture stands still. Frames that never arrived (a server under load loses a block now
    // and then) are silence in it: a burst they cut into is refused, the rest do no harm.
    bool complete() const noexcept { return complete_.load(std::memory_order_acquire); }
    // Once complete(): the capture (mono).
    const std::vector<float>& capture() const { return capture_; }
    // Any thread. Whether any capture reached the probe.
    bool heardAnything() const noexcept { return heard_.load(std::memory_order_relaxed); }

   private:
    const RoundTripSignal& signal_;
    const ClockTime start_;
    PlaybackRenderer* const renderer_;
    CaptureListener* const listener_;
    std::binary_semaphore& completeSignal_;
    std::vector<float> capture_;  // audio thread until complete
    std::atomic<bool> complete_{false};
    std::atomic<bool> heard_{false};
  };

  void wait();
  void handBack();

  Device& device_;
  LatencyCalibration& calibration_;
  PlaybackRenderer* const renderer_;
  CaptureListener* const listener_;
  const RoundTripSignal signal_;
  std::binary_semaphore completeSignal_{0};
  Probe probe_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
  bool handedBack_ = false;
  // The waiting thread's, read once finished.
  std::optional<RoundTripFinding> finding_;
  std::thread waiter_;
};

}  // namespace audio

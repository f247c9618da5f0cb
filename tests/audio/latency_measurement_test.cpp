// The latency measurement on the simulated device, whose latency nobody reports is set by the
// test: blocks of 41 frames, delays off the millisecond grid.
#include "audio/latency_measurement.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "audio/simulated_device.h"
#include "tests/support/wait_until.h"

namespace audio {
namespace {

using namespace std::chrono_literals;

constexpr Frames kMs = kFramesPerMillisecond;

SimulatedDeviceConfig rig(Frames unreported) {
  return {.blockFrames = 41,
          .outputDelay = 2144,
          .inputDelay = 37 * kMs + 7,
          .unreportedDelay = unreported};
}

// Plays a click every `period` frames from `first` on (heardAt being its only input) and counts
// its calls, to show it keeps playing under a measurement and is given back after it.
class Clicks : public PlaybackRenderer {
 public:
  Clicks(ClockTime first, Frames period, float level = 0.5f)
      : first_(first), period_(period), level_(level) {}
  void render(float* out, Frames frames, ClockTime heardAt) noexcept override {
    ++calls;
    for (Frames i = 0; i < frames; ++i) {
      const ClockTime t = heardAt + i;
      const float v = t >= first_ && (t - first_) % period_ == 0 ? level_ : 0.0f;
      out[2 * i] = out[2 * i + 1] = v;
    }
  }
  int calls = 0;

 private:
  ClockTime first_;
  Frames period_;
  float level_;
};

// Lays what is captured on the clock by its input times, and checks that they only grow.
class Timeline : public CaptureListener {
 public:
  void captured(const float* in, Frames frames, ClockTime inputTime) noexcept override {
    if (inputTime < end_) wentBack = true;
    end_ = inputTime + frames;
    if (static_cast<ClockTime>(samples.size()) < end_) samples.resize(end_, 0.0f);
    for (Frames i = 0; i < frames; ++i) samples[inputTime + i] = in[2 * i];
  }
  // Input time of the first sample above 0.7 at or after `from`: louder than anything but a
  // loud click.
  std::optional<ClockTime> loudFrom(ClockTime from) const {
    for (ClockTime t = std::max<ClockTime>(0, from); t < static_cast<ClockTime>(samples.size());
         ++t) {
      if (samples[t] > 0.7f) return t;
    }
    return std::nullopt;
  }
  std::vector<float> samples;
  bool wentBack = false;

 private:
  ClockTime end_ = 0;
};

// Runs a measurement to its end on the simulated device, whose clock only the test moves.
LatencyResult measure(SimulatedDevice& device) {
  LatencyMeasurement measurement(device);
  device.advance(RoundTripSignal::kLength + device.config().outputDelay +
                 device.config().inputDelay + std::abs(device.config().unreportedDelay) + kRate);
  EXPECT_TRUE(test_support::waitUntil([&] { return measurement.finished(); }, 30s));
  return measurement.finish();
}

TEST(LatencyMeasurement, FindsWhatTheDeviceLeavesUnreportedAndTheTakeLinesUpAfter) {
  // Late by a USB interface's few milliseconds, a wireless headset's quarter second, early
  // where the server over-reports, and not at all.
  for (const Frames unreported :
       {Frames{5 * kMs + 7}, Frames{250 * kMs + 3}, Frames{-(3 * kMs + 11)}, Frames{0}}) {
    SCOPED_TRACE(unreported);
    SimulatedDevice device(rig(unreported));
    Clicks clicks(0, 4801);
    Timeline timeline;
    device.setRenderer(&clicks);
    device.setCaptureListener(&timeline);
    device.setStreamsWanted(StreamUser::kPlayer, true);

    const int callsBefore = clicks.calls;
    const LatencyResult result = measure(device);
    ASSERT_EQ(result.outcome, LatencyOutcome::kMeasured);
    ASSERT_TRUE(result.correction.has_value());
    EXPECT_NEAR(*result.correction, static_cast<double>(unreported), 0.05);
    EXPECT_EQ(result.pair, device.config().pair);
    EXPECT_FALSE(result.before.has_value());
    EXPECT_EQ(result.saveError, "");
    EXPECT_EQ(device.latencyCalibration()->correction(device.config().pair), result.correction);
    // The renderer and the listener ran on beneath it and are back; only its own want went.
    EXPECT_GT(clicks.calls, callsBefore);
    EXPECT_EQ(device.renderer(), &clicks);
    EXPECT_EQ(device.captureListener(), &timeline);
    EXPECT_TRUE(device.streamsWanted(StreamUser::kPlayer));
    EXPECT_FALSE(device.streamsWanted(StreamUser::kMeasurement));

    // From here on a click heard at h is captured at h: the correction is in force.
    const ClockTime from = device.now() + device.config().outputDelay + 100;
    Clicks later(from, 4801, 0.9f);
    device.setRenderer(&later);
    device.advance(3 * 4801 + device.config().inputDelay + std::abs(unreported) + 2144);
    for (int i = 0; i < 3; ++i) {
      const ClockTime heard = from + i * 4801;
      EXPECT_EQ(timeline.loudFrom(heard - 2000), heard) << "click " << i;
    }
    EXPECT_FALSE(timeline.wentBack) << "input times went back when the correction came in";

    // Measured again with the correction in force, it finds the same.
    device.setRenderer(&clicks);
    const LatencyResult again = measure(device);
    ASSERT_EQ(again.outcome, LatencyOutcome::kMeasured);
    EXPECT_EQ(again.before, result.correction);
    EXPECT_NEAR(*again.correction, static_cast<double>(unreported), 0.05);
    EXPECT_NEAR(again.finding.lag, *result.correction - std::round(*result.correction), 0.05);
  }
}

TEST(LatencyMeasurement, ARefusalSaysWhyAndKeepsTheCorrectionItHad) {
  std::mt19937 random(7);
  std::normal_distribution<float> gauss(0.0f, 0.1f);
  struct Case {
    const char* name;
    std::function<float(const SimulatedDevice&, double)> microphone;
    LatencyOutcome outcome;
  };
  const Case cases[] = {
      {"nothing connected", [](const SimulatedDevice&, double) { return 0.0f; },
       LatencyOutcome::kNothingHeard},
      {"far too loud",
       [](const SimulatedDevice& d, double t) { return 8.0f * d.heardChannel(t, 0); },
       LatencyOutcome::kClipped},
      {"loud noise mixed in",
       [&](const SimulatedDevice& d, double t) { return d.heardChannel(t, 0) + gauss(random); },
       LatencyOutcome::kTooNoisy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDeviceConfig config = rig(5 * kMs + 7);
    const SimulatedDevice* self = nullptr;
    config.microphone = [&](double t) { return c.microphone(*self, t); };
    SimulatedDevice device(config);
    self = &device;
    LatencyCalibration& calibration = *device.latencyCalibration();
    calibration.setCorrection(device.config().pair, 120.25);
    const LatencyResult result = measure(device);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.correction, 120.25);
    EXPECT_EQ(calibration.correction(device.config().pair), 120.25);
  }
}

TEST(LatencyMeasurement, OnlyThePairMeasuredIsCorrected) {
  SimulatedDevice device(rig(5 * kMs + 7));
  LatencyCalibration& calibration = *device.latencyCalibration();
  const DevicePair other{.server = "simulated", .output = "simulated-output", .input = "usb-mic"};
  calibration.setCorrection(other, -40.0);
  ASSERT_EQ(measure(device).outcome, LatencyOutcome::kMeasured);
  EXPECT_EQ(calibration.correction(other), -40.0);
  EXPECT_TRUE(calibration.correction(device.config().pair).has_value());
}

TEST(LatencyMeasurement, GivenUpHalfwayItHandsTheStreamsBackAndChangesNothing) {
  SimulatedDevice device(rig(5 * kMs + 7));
  Clicks clicks(0, 4801);
  Timeline timeline;
  device.setRenderer(&clicks);
  device.setCaptureListener(&timeline);
  {
    LatencyMeasurement measurement(device);
    EXPECT_TRUE(device.streamsWanted(StreamUser::kMeasurement));
    EXPECT_NE(device.renderer(), &clicks);
    device.advance(RoundTripSignal::kLength / 2);
    EXPECT_FALSE(measurement.finished());
  }
  EXPECT_EQ(device.renderer(), &clicks);
  EXPECT_EQ(device.captureListener(), &timeline);
  EXPECT_FALSE(device.streamsWanted(StreamUser::kMeasurement));
  EXPECT_FALSE(device.latencyCalibration()->correction(device.config().pair).has_value());
}

TEST(LatencyMeasurement, ARendererOrListenerDetachedMeanwhileIsNotPutBack) {
  SimulatedDevice device(rig(0));
  Clicks clicks(0, 4801);
  Timeline timeline;
  device.setRenderer(&clicks);
  device.setCaptureListener(&timeline);
  {
    LatencyMeasurement measurement(device);
    // As a player being destroyed does: it detaches whatever stands there.
    device.setRenderer(nullptr);
    device.advance(kRate);
  }
  EXPECT_EQ(device.renderer(), nullptr);
  EXPECT_EQ(device.captureListener(), &timeline);
}

}  // namespace
}  // namespace audio

// Takes on a rig whose latency the sound server does not report (tests/support/delay_rig.h),
// through the whole program on the real server: once the device has measured the rig, the take
// flow of a singer (start, pause, resume, a line retake, resume, stop, save) holds every click
// where the accompaniment has it; with the correction cleared on the player's face, the same
// flow lands late by what was measured. So the correction is what aligns the takes.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "audio/latency_measurement.h"
#include "audio/sound_server_device.h"
#include "tests/app/click_track.h"
#include "tests/app/take_flow_on_real_server.h"
#include "tests/support/delay_rig.h"
#include "tests/support/latency_measuring.h"
#include "tests/support/real_server.h"

namespace {

using audio::Frames;
using audio::LatencyOutcome;
using test_support::clicks::ClickErrors;

constexpr double kMs = audio::kFramesPerMillisecond;
// Over a tenth of a second, as a wireless headset or a Bluetooth guess gets wrong.
constexpr int kRigDelayMs = 120;
// How far a click may land off on the rig. A millisecond, as on the plain loopback; on
// PulseAudio two, since its rig bridges two null sinks on clocks of their own, and the loopback
// between them slips by up to about a millisecond between one pass and the next (the program's
// own millisecond there is held on the plain loopback).
Frames rigTolerance(const std::string& backend) {
  return static_cast<Frames>((backend == "PulseAudio" ? 2 : 1) * kMs);
}

class RealServerCalibratedTakeFlow : public TakeFlowOnRealServer {
 protected:
  void print(const char* what, const ClickErrors& errors, Frames lateBy) const {
    std::printf(
        "%s take on a rig of %d ms on %s%s: %d clicks located %.3f ms late, %d missing, worst "
        "error %lld frames (%.3f ms)\n",
        what, kRigDelayMs, sound.status().c_str(),
        assured() ? "" : " (alignment not assured; the singer is told)", errors.located,
        static_cast<double>(lateBy) / kMs, errors.missing, static_cast<long long>(errors.worst),
        static_cast<double>(errors.worst) / kMs);
  }
};

// Run without load only: a loaded graph makes the rig's own loopback miss cycles and step its
// delay by a period, which no take on it could follow.
TEST_F(RealServerCalibratedTakeFlow, TakesOnARigLandInPlaceOnceMeasuredAndLateByItWithout) {
  const test_support::DelayRig rig(kRigDelayMs);
  ASSERT_TRUE(rig.ready());
  ASSERT_NO_FATAL_FAILURE(openClickAccompaniment());

  // Measured before the first take as the face's button measures: on the device the player
  // plays through, the window's event loop turning meanwhile.
  const audio::LatencyResult measured = test_support::measureSteadily(
      playerRef.device(), "rig",
      [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return QTest::qWaitFor(done, static_cast<int>(limit.count()));
      });
  if (measured.outcome == LatencyOutcome::kNoSound) {
    RUNNING_SERVER_OR_RETURN(sound);
  }
  // Where the device cannot trust the server's timing, the takes are recorded and shown, and
  // held to nothing more than the take flow's own test holds them to there.
  const bool assured = this->assured();
  if (assured) {
    SKIP_IF_THE_RIG_WANDERED(measured);
    // A loaded machine may lose a block in each attempt's bursts; that is audio lost, which
    // the measurement rightly refuses, not a latency found wrong.
    if (measured.outcome != LatencyOutcome::kMeasured && test_support::underLoad())
      GTEST_SKIP() << "under load the measurement was refused: "
                   << test_support::outcomeText(measured.outcome);
    ASSERT_EQ(measured.outcome, LatencyOutcome::kMeasured)
        << test_support::outcomeText(measured.outcome);
    EXPECT_GE(*measured.correction, (kRigDelayMs - 0.5) * kMs);
  }
  const bool corrected = measured.outcome == LatencyOutcome::kMeasured;
  // The correction moves whole frames.
  const Frames lateBy =
      corrected ? std::llround(*measured.correction) : static_cast<Frames>(kRigDelayMs * kMs);

  const QString correctedTake = folder.filePath("corrected.wav");
  singWithPauseAndRetake(correctedTake);
  if (HasFatalFailure() || IsSkipped()) return;
  // Unmeasured (where alignment is not assured), the clicks are looked for about the rig's delay
  // late, and only shown.
  const Frames firstLateBy = corrected ? 0 : lateBy;
  ClickErrors inPlace;
  ASSERT_NO_FATAL_FAILURE(findClicks(correctedTake, assured, inPlace, firstLateBy));
  print(corrected ? "corrected" : "unmeasured", inPlace, firstLateBy);
  if (assured) {
    // None a millisecond off, beside a load too; and found at all (a correction not applied
    // would leave every click beyond the search).
    EXPECT_LE(inPlace.worst, rigTolerance(sound.status()))
        << "clicks off the accompaniment's; the worst " << inPlace.worst << " frames";
    EXPECT_GT(inPlace.located, 3);
  }
  if (!corrected) return;

  // The singer clears the correction on the face and sings the same again.
  auto* clear = form.findChild<QPushButton*>("latencySecondButton");
  ASSERT_NE(clear, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return clear->isVisible() && clear->isEnabled(); }, 5000));
  QTest::mouseClick(clear, Qt::LeftButton);
  audio::LatencyCalibration& calibration = *sound.latencyCalibration();
  ASSERT_FALSE(calibration.correction(calibration.pair()).has_value());

  const QString uncorrectedTake = folder.filePath("uncorrected.wav");
  singWithPauseAndRetake(uncorrectedTake);
  if (HasFatalFailure() || IsSkipped()) return;
  ClickErrors late;
  ASSERT_NO_FATAL_FAILURE(findClicks(uncorrectedTake, assured, late, lateBy));
  print("uncorrected", late, lateBy);
  if (assured) {
    EXPECT_LE(late.worst, rigTolerance(sound.status()))
        << "clicks off the measured latency; the worst " << late.worst << " frames";
    EXPECT_GT(late.located, 3);
  }
}

}  // namespace

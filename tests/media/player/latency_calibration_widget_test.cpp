// The latency row of the player's face, on the simulated device with a latency it does not
// report (5 ms and 7 frames, blocks of 41 frames).
#include "media/player/latency_calibration_widget.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <chrono>
#include <memory>

#include "audio/simulated_device.h"
#include "media/player/media_player.h"
#include "tests/media/player/fake_take_view.h"
#include "tests/media/player/player_fixture.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wait_until.h"

namespace media {
namespace {

using namespace std::chrono_literals;
using audio::Frames;

// 5 * 48 + 7 = 247 frames, or 5.146 ms, which the row shows as 5.1.
constexpr Frames kUnreported = 5 * audio::kFramesPerMillisecond + 7;

// Builds the device, the player on it and the row on the player, in the order the members are
// declared, since each needs the one before. The tests work the row through its buttons and
// labels, found by object name, and read the stored correction from the device itself.
class LatencyCalibrationWidgetTest : public ::testing::Test {
 protected:
  explicit LatencyCalibrationWidgetTest(std::function<float(double)> microphone = {})
      : device_({.blockFrames = 41,
                 .outputDelay = 2144,
                 .inputDelay = 37 * audio::kFramesPerMillisecond + 7,
                 .microphone = std::move(microphone),
                 .unreportedDelay = kUnreported}),
        player_(device_),
        widget_(player_) {
    widget_.resize(353, 30);
    // Qt calls a child visible only while its parents are shown, and the tests ask isVisible() of
    // the second button.
    widget_.show();
  }

  QPushButton* measure() { return widget_.findChild<QPushButton*>("measureLatencyButton"); }
  QPushButton* second() { return widget_.findChild<QPushButton*>("latencySecondButton"); }
  // The whole text the row shows (the label itself may be elided).
  QString said() { return widget_.findChild<QLabel*>("latencyLabel")->toolTip(); }
  QString shown() { return widget_.findChild<QLabel*>("latencyLabel")->accessibleName(); }
  // Corrections are kept by device pair; an empty result means this pair has none.
  std::optional<double> correction() {
    return device_.latencyCalibration()->correction(device_.config().pair);
  }
  // Asks, starts, lets the simulated device play the signal through, and waits for the result.
  void runMeasurement() {
    measure()->click();
    ASSERT_EQ(measure()->text(), "开始");
    ASSERT_TRUE(said().contains("耳机贴在麦克风上")) << said().toStdString();
    // The same button confirms: the first click only asked, and this one starts the measurement.
    measure()->click();
    EXPECT_FALSE(measure()->isEnabled()) << "a second measurement while one runs";
    EXPECT_TRUE(shown().contains("正在测量"));
    // The two extra seconds leave ample room for the signal to come back through 2144 + 1783 + 247
    // = 4174 frames of delay, about 87 ms.
    device_.advance(audio::RoundTripSignal::kLength + 2 * audio::kRate);
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
          // The result arrives in real time, not device time, so each try refreshes the row and
          // looks whether the button is enabled again.
          widget_.refresh();
          return measure()->isEnabled();
        },
        30s, 10ms));
  }

  audio::SimulatedDevice device_;
  MediaPlayer player_;
  LatencyCalibrationWidget widget_;
};

TEST_F(LatencyCalibrationWidgetTest, MeasuresOnTheSingersWordShowsTheResultAndClearsIt) {
  EXPECT_EQ(shown(), "延迟未校准");
  EXPECT_FALSE(second()->isVisible()) << "nothing to clear";
  // The player's controls locked, as while a take is open: the row works all the same.
  player_.setEnabled(false);
  EXPECT_TRUE(measure()->isEnabled());

  // Asked, the singer may think better of it.
  measure()->click();
  ASSERT_TRUE(second()->isVisible());
  // This button has two jobs: it cancels while the row is asking, and clears once a correction is
  // stored.
  EXPECT_EQ(second()->text(), "取消");
  second()->click();
  EXPECT_EQ(measure()->text(), "测量延迟");
  EXPECT_EQ(shown(), "延迟未校准");
  EXPECT_FALSE(device_.streamsWanted(audio::StreamUser::kMeasurement)) << "nothing was started";

  runMeasurement();
  ASSERT_TRUE(correction().has_value());
  // The tolerance is a twentieth of a frame, about one microsecond, so a result rounded to whole
  // frames passes only if it is exactly 247.
  EXPECT_NEAR(*correction(), static_cast<double>(kUnreported), 0.05);
  EXPECT_EQ(shown(), "已校准：多出 5.1 毫秒");
  ASSERT_TRUE(second()->isVisible());
  EXPECT_EQ(second()->text(), "清除");

  second()->click();
  EXPECT_FALSE(correction().has_value());
  EXPECT_EQ(shown(), "延迟未校准");
}

TEST_F(LatencyCalibrationWidgetTest, NotWhileATakeIsBeingRecordedOrTheAccompanimentPlays) {
  testing::FakeTakeView take;
  take.open = true;
  take.recording = true;
  player_.setTakeView(&take);
  widget_.refresh();
  EXPECT_FALSE(measure()->isEnabled());
  // The take stays open here: an open take that is not recording does not block a measurement.
  take.recording = false;
  widget_.refresh();
  EXPECT_TRUE(measure()->isEnabled());
  // take is a local and player_ outlives it, so the pointer is withdrawn before the test ends.
  player_.setTakeView(nullptr);

  test_support::TemporaryFolder folder("belmirra-latency-face");
  const auto file = folder / "accompaniment.wav";
  testing::writeSignatureWav(file, audio::kRate);
  player_.settings().setAutoStart(false);
  player_.setURL(file.string());
  ASSERT_TRUE(test_support::waitUntil([&] { return player_.audio()->finished(); }, 20s));
  // The device is not advanced from here on, so the one-second accompaniment cannot run out before
  // the check.
  player_.controls().play();
  widget_.refresh();
  EXPECT_FALSE(measure()->isEnabled());
  player_.controls().pause();
  widget_.refresh();
  EXPECT_TRUE(measure()->isEnabled());
}

TEST_F(LatencyCalibrationWidgetTest, ACorrectionOfLessThanReportedReadsAsLess) {
  // -(2 * 48 + 5) = -101 frames is -2.10 ms; the sign goes into the wording and the number is
  // shown without it.
  EXPECT_EQ(correctionText(-(2 * audio::kFramesPerMillisecond + 5)).shown, "已校准：少了 2.1 毫秒");
  // 0.4 of a frame is 0.008 ms, which rounds to 0.0 but keeps the wording of a positive
  // correction.
  EXPECT_EQ(correctionText(0.4).shown, "已校准：多出 0.0 毫秒");
}

class SilentMicrophone : public LatencyCalibrationWidgetTest {
 protected:
  // The microphone gives zero at every moment, so the measurement signal never comes back.
  SilentMicrophone() : LatencyCalibrationWidgetTest([](double) { return 0.0f; }) {}
};

TEST_F(SilentMicrophone, ARefusalIsShownAndTheCorrectionKept) {
  // 96 frames at 48 a millisecond are the 2.0 ms expected below.
  device_.latencyCalibration()->setCorrection(device_.config().pair, 96.0);
  widget_.refresh();
  EXPECT_EQ(shown(), "已校准：多出 2.0 毫秒");
  runMeasurement();
  EXPECT_EQ(shown(), "没听到测量声，校准未变");
  EXPECT_TRUE(said().contains("原来的校准不变")) << said().toStdString();
  // Compared as an optional, so a correction that was cleared fails here just as a changed one
  // does.
  EXPECT_EQ(correction(), 96.0);
}

// Each refusal has a text of its own that says what to do.
TEST(LatencyResultText, EachRefusalSaysWhatWentWrong) {
  using audio::LatencyOutcome;
  const struct {
    LatencyOutcome outcome;
    const char* shown;
    const char* hint;
  } cases[] = {
      {LatencyOutcome::kNothingHeard, "没听到测量声，校准未变", "贴紧麦克风"},
      {LatencyOutcome::kClipped, "声音太响，校准未变", "调低音量"},
      {LatencyOutcome::kTooNoisy, "周围太吵，校准未变", "保持安静"},
      {LatencyOutcome::kDisagree, "几次结果不一致，校准未变", "相差 0.50 毫秒"},
      {LatencyOutcome::kInterrupted, "测量被打断，校准未变", "再试一次"},
      {LatencyOutcome::kNoSound, "声音设备没有运行，无法测量", "无法测量延迟"},
  };
  for (const auto& c : cases) {
    audio::LatencyResult result;
    result.outcome = c.outcome;
    // Half a millisecond, 24 frames, is set for every outcome, but only the row for disagreeing
    // results looks for it, as 0.50.
    result.finding.spread = 0.5 * audio::kFramesPerMillisecond;
    const LatencyText text = resultText(result);
    EXPECT_EQ(text.shown, c.shown);
    EXPECT_TRUE(text.whole.contains(c.hint)) << text.whole.toStdString();
  }
  // A measurement that succeeded but could not be saved still shows its value, 206.4 / 48 = 4.3
  // ms, with a short note; the system's reason appears in the whole text.
  audio::LatencyResult saved;
  saved.outcome = LatencyOutcome::kMeasured;
  saved.correction = 206.4;
  saved.saveError = "无法保存延迟校准：Read-only file system";
  const LatencyText text = resultText(saved);
  EXPECT_EQ(text.shown, "已校准：多出 4.3 毫秒（未能保存）");
  EXPECT_TRUE(text.whole.contains("Read-only file system"));
}

}  // namespace
}  // namespace media

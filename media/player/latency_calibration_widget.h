// The row of the player's face that measures the latency the sound server does not report: a
// button "测量延迟", what is known of the devices in use ("已校准：多出 4.3 毫秒"), and a way to
// forget it. A click asks the singer to hold the headphones to the microphone (or to turn the
// speakers on) and to start; the measurement (audio::LatencyMeasurement) then runs off the UI
// thread, and its result or the reason it was refused is shown in the row, its whole text in
// the tooltip. It does not operate the player, so it stays usable while the player's controls
// are locked; not while the accompaniment plays or a take is being recorded.
#pragma once

#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>

#include "audio/latency_measurement.h"

class QLabel;
class QPushButton;

namespace media {

class MediaPlayer;

// What the row says of a result: its short text, and the whole of it.
struct LatencyText {
  QString shown;
  QString whole;
};
// The correction in force, or none ("延迟未校准").
LatencyText correctionText(std::optional<double> frames);
// What a measurement came to.
LatencyText resultText(const audio::LatencyResult& result);

class LatencyCalibrationWidget final : public QWidget {
  Q_OBJECT

 public:
  // UI thread. `player` must outlive the widget; it plays on the device measured.
  explicit LatencyCalibrationWidget(MediaPlayer& player, QWidget* parent = nullptr);
  ~LatencyCalibrationWidget() override;

  // UI thread. Looks at the player and the measurement again: the face calls it on each of its
  // own looks, and the row's own timer only while a measurement runs, so at rest it wakes
  // nobody.
  void refresh();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  enum class Step { kIdle, kAsking, kMeasuring };
  void onMeasureClicked();
  void onSecondClicked();
  void showText(const LatencyText& text);
  audio::LatencyCalibration* calibration() const;

  MediaPlayer& player_;
  QPushButton* measureButton_;
  QLabel* label_;
  QPushButton* secondButton_;  // "清除" at rest, "取消" while asking
  QTimer timer_;
  Step step_ = Step::kIdle;
  std::unique_ptr<audio::LatencyMeasurement> measurement_;
  // A result shown until the devices' correction changes or another step begins.
  std::optional<LatencyText> result_;
  std::optional<double> shownCorrection_;
  bool shownKnown_ = false;

  // How often it looks while measuring, in milliseconds.
  static constexpr int kMeasuringInterval = 50;
};

}  // namespace media

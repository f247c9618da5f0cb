/*
 * Walks the user through a latency measurement and shows what came of it. Clicks move step_ from
 * kIdle through kAsking to kMeasuring, and refresh() returns it to kIdle once the measurement has
 * finished. Both click handlers end in refresh(), which sets the button states and picks the text:
 * result_ if there is one, else the correction held for the current devices. correctionText() and
 * resultText() only build strings and read no widget state.
 */
#include "media/player/latency_calibration_widget.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <cmath>

#include "media/player/media_player.h"

namespace media {
namespace {

const QString kMeasure = QStringLiteral("测量延迟");
const QString kStart = QStringLiteral("开始");
const QString kClear = QStringLiteral("清除");
const QString kCancel = QStringLiteral("取消");
const QString kKept = QStringLiteral("原来的校准不变。");

// The sign is dropped because correctionText() puts it in words: -2.5 times kFramesPerMillisecond
// gives "2.5" under the "少了" text.
QString milliseconds(double frames) {
  return QString::number(std::abs(frames) / static_cast<double>(audio::kFramesPerMillisecond), 'f',
                         1);
}

}  // namespace

// Empty and zero differ: an empty optional reads as uncalibrated, while 0 counts as calibrated and
// takes the "多出" wording with 0.0.
LatencyText correctionText(std::optional<double> frames) {
  if (!frames) {
    return {
        QStringLiteral("延迟未校准"),
        QStringLiteral("延迟未校准：录音按声音服务器报告的延迟对齐。戴耳机录音前可以测量一次。")};
  }
  const QString shown = *frames >= 0
                            ? QStringLiteral("已校准：多出 %1 毫秒").arg(milliseconds(*frames))
                            : QStringLiteral("已校准：少了 %1 毫秒").arg(milliseconds(*frames));
  const QString why =
      *frames >= 0
          ? QStringLiteral(
                "这套放音和录音设备的延迟比声音服务器报告的多 %1 毫秒，每次录音都会扣除。")
          : QStringLiteral(
                "这套放音和录音设备的延迟比声音服务器报告的少 %1 毫秒，每次录音都会补上。");
  return {shown, why.arg(milliseconds(*frames))};
}

LatencyText resultText(const audio::LatencyResult& result) {
  using audio::LatencyOutcome;
  switch (result.outcome) {
    case LatencyOutcome::kMeasured: {
      LatencyText text = correctionText(result.correction);
      // The measured correction is still described when saving failed; the warning is added to
      // both texts.
      if (!result.saveError.empty()) {
        text.shown += QStringLiteral("（未能保存）");
        text.whole += QStringLiteral("\n这次运行有效，但下次启动时会丢失：") +
                      QString::fromStdString(result.saveError);
      }
      return text;
    }
    case LatencyOutcome::kNothingHeard:
      return {QStringLiteral("没听到测量声，校准未变"),
              QStringLiteral("没有听到测量的声音：请把耳机贴紧麦克风，或者打开音箱，再试一次。") +
                  kKept};
    case LatencyOutcome::kClipped:
      return {
          QStringLiteral("声音太响，校准未变"),
          QStringLiteral("测量的声音太响，削波了：请调低音量，或让耳机离麦克风远一点，再试一次。") +
              kKept};
    case LatencyOutcome::kTooNoisy:
      return {
          QStringLiteral("周围太吵，校准未变"),
          QStringLiteral("周围太吵，测量的声音听不清：请保持安静，把耳机贴紧麦克风，再试一次。") +
              kKept};
    case LatencyOutcome::kDisagree:
      return {QStringLiteral("几次结果不一致，校准未变"),
              QStringLiteral(
                  "三次测量的结果相差 %1 毫秒，不够一致：请让耳机和麦克风保持不动，再试一次。")
                      .arg(QString::number(
                          result.finding.spread / static_cast<double>(audio::kFramesPerMillisecond),
                          'f', 2)) +
                  kKept};
    case LatencyOutcome::kInterrupted:
      return {QStringLiteral("测量被打断，校准未变"),
              QStringLiteral("测量被打断了（声音设备断开或换了设备）：请再试一次。") + kKept};
    case LatencyOutcome::kNoSound:
      return {QStringLiteral("声音设备没有运行，无法测量"),
              QStringLiteral("声音设备没有运行，无法测量延迟。") + kKept};
  }
  // Reached only by a value that matches no case. With no default in the switch, a compiler that
  // checks enum switches can point out an outcome added later.
  return {};
}

LatencyCalibrationWidget::LatencyCalibrationWidget(MediaPlayer& player, QWidget* parent)
    : QWidget(parent),
      player_(player),
      measureButton_(new QPushButton(kMeasure, this)),
      label_(new QLabel(this)),
      secondButton_(new QPushButton(kClear, this)) {
  setObjectName("latencyCalibration");
  measureButton_->setObjectName("measureLatencyButton");
  label_->setObjectName("latencyLabel");
  secondButton_->setObjectName("latencySecondButton");
  // Left to its default, QLabel guesses whether a string is rich text.
  label_->setTextFormat(Qt::PlainText);
  // One line, elided in refresh(); the whole text is its tooltip.
  label_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  layout->addWidget(measureButton_);
  layout->addWidget(label_, 1);
  layout->addWidget(secondButton_);
  connect(measureButton_, &QPushButton::clicked, this, &LatencyCalibrationWidget::onMeasureClicked);
  connect(secondButton_, &QPushButton::clicked, this, &LatencyCalibrationWidget::onSecondClicked);
  connect(&timer_, &QTimer::timeout, this, &LatencyCalibrationWidget::refresh);
  timer_.setInterval(kMeasuringInterval);
  refresh();
}

LatencyCalibrationWidget::~LatencyCalibrationWidget() = default;

// Looked up anew on each call and possibly null, so refresh() and onSecondClicked() test it before
// use.
audio::LatencyCalibration* LatencyCalibrationWidget::calibration() const {
  return player_.device().latencyCalibration();
}

// A click during kMeasuring matches neither branch, so a running measurement is not replaced.
void LatencyCalibrationWidget::onMeasureClicked() {
  if (step_ == Step::kIdle) {
    step_ = Step::kAsking;
    result_ =
        LatencyText{QStringLiteral("耳机贴住麦克风后点“开始”"),
                    QStringLiteral("请把耳机贴在麦克风上（用音箱的话，把音箱打开），然后点“开始”。"
                                   "会响三声，大约五秒，这时请保持安静。")};
  } else if (step_ == Step::kAsking) {
    step_ = Step::kMeasuring;
    result_ = LatencyText{QStringLiteral("正在测量，请保持安静……"),
                          QStringLiteral("正在测量延迟，请保持安静……")};
    measurement_ = std::make_unique<audio::LatencyMeasurement>(player_.device());
  }
  refresh();
}

void LatencyCalibrationWidget::onSecondClicked() {
  // Cancelling drops only the prompt; the correction is untouched and refresh() shows it again.
  if (step_ == Step::kAsking) {
    step_ = Step::kIdle;
    result_.reset();
  } else if (step_ == Step::kIdle && calibration() != nullptr) {
    const std::string error = calibration()->setCorrection(calibration()->pair(), std::nullopt);
    result_.reset();
    if (!error.empty()) {
      result_ = LatencyText{
          QStringLiteral("已清除（未能保存）"),
          QStringLiteral("校准已清除，但下次启动时还会回来：") + QString::fromStdString(error)};
    }
  }
  refresh();
}

void LatencyCalibrationWidget::refresh() {
  audio::LatencyCalibration* calibration = this->calibration();
  if (step_ == Step::kMeasuring && measurement_->finished()) {
    const audio::LatencyResult result = measurement_->finish();
    measurement_.reset();
    step_ = Step::kIdle;
    result_ = resultText(result);
    // Counts the measured correction as already shown. Otherwise the comparison further down would
    // take it for a change and wipe the result just set.
    shownCorrection_ = result.correction;
    if (!isVisible()) timer_.stop();
  }
  std::optional<double> correction;
  bool known = false;
  if (calibration != nullptr) {
    const audio::DevicePair pair = calibration->pair();
    // Compared along with the correction, because a move from an unknown pair to a known but
    // uncalibrated one can leave the correction empty both times.
    known = pair.known();
    correction = calibration->correction(pair);
  }
  // A result stays until what it said no longer holds: the correction changed (another pair,
  // cleared), or another step began.
  if (step_ == Step::kIdle && (correction != shownCorrection_ || known != shownKnown_))
    result_.reset();
  shownCorrection_ = correction;
  shownKnown_ = known;
  showText(result_ ? *result_ : correctionText(correction));

  // Playback or a take that begins during kAsking disables "开始" too, while "取消" stays usable.
  const bool busy = player_.playing() || player_.takeRecording();
  measureButton_->setText(step_ == Step::kAsking ? kStart : kMeasure);
  measureButton_->setEnabled(calibration != nullptr && step_ != Step::kMeasuring && !busy);
  measureButton_->setToolTip(
      busy ? QStringLiteral("放伴奏或录音时不能测量延迟")
           : QStringLiteral("测量声音服务器没有报告的那部分延迟，录音就按它对齐"));
  secondButton_->setText(step_ == Step::kAsking ? kCancel : kClear);
  // Hidden while measuring, so the row offers no way to cancel then.
  secondButton_->setVisible(step_ == Step::kAsking || (step_ == Step::kIdle && correction));
  // A running timer is left alone: start() would begin its interval again, and frequent calls to
  // refresh() could keep putting off the tick. If the row is hidden the start waits for
  // showEvent(), which calls refresh().
  if (step_ != Step::kMeasuring) {
    timer_.stop();
  } else if (!timer_.isActive() && isVisible()) {
    timer_.start();
  }
}

// Cuts the short text to the label's present width, so each refresh() fits it anew; the accessible
// name keeps it uncut. The comparisons spare the label needless updates, as this runs on every
// tick.
void LatencyCalibrationWidget::showText(const LatencyText& text) {
  const QString shown =
      label_->fontMetrics().elidedText(text.shown, Qt::ElideRight, label_->contentsRect().width());
  if (label_->text() != shown) label_->setText(shown);
  if (label_->toolTip() != text.whole) label_->setToolTip(text.whole);
  if (label_->accessibleName() != text.shown) label_->setAccessibleName(text.shown);
}

void LatencyCalibrationWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
}

void LatencyCalibrationWidget::hideEvent(QHideEvent* event) {
  // A measurement under way is still finished and handed back; the face shows its result later.
  if (step_ != Step::kMeasuring) timer_.stop();
  QWidget::hideEvent(event);
}

}  // namespace media

#include "media/player/player_widget.h"

#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStaticText>
#include <QStyle>
#include <QStyleOption>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "media/player/device_notice_text.h"
#include "media/player/level_meter.h"
#include "media/player/latency_calibration_widget.h"
#include "media/player/media_player.h"
#include "media/player/waveform_view.h"
#include "media/take_view.h"

namespace media {

using audio::Frames;

QString formatTime(Frames frames) {
  const Frames milliseconds = std::max<Frames>(0, frames) / audio::kFramesPerMillisecond;
  return QString("%1:%2.%3")
      .arg(milliseconds / 60000, 2, 10, QChar('0'))
      .arg(milliseconds / 1000 % 60, 2, 10, QChar('0'))
      .arg(milliseconds % 1000, 3, 10, QChar('0'));
}

namespace {

// Some icon themes draw a disabled icon just like an enabled one; a locked face must look locked,
// so the greyed pixmap is made by the style and given to the icon outright.
QIcon withGreyedLook(const QStyle& style, const QIcon& icon) {
  QIcon result;
  QStyleOption option;
  for (const int size : {16, 32}) {
    const QPixmap normal = icon.pixmap(size, size);
    result.addPixmap(normal, QIcon::Normal);
    result.addPixmap(style.generatedIconPixmap(QIcon::Disabled, normal, &option), QIcon::Disabled);
  }
  return result;
}

// The time heard, redrawn on every tick while playing. Laying out and shaping its text anew
// each time was most of what the face cost while playing, so glyphs are laid out once
// (QStaticText) and drawn right-aligned: a word (the text between spaces) that the last paint
// drew too, such as the length, as one, and a word new since, such as the position, as a row of
// its characters, each laid out once. A label still, so its text reads back as any label's does.
class TimeLabel final : public QLabel {
 public:
  using QLabel::QLabel;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QPalette::ColorGroup group = !isEnabled()       ? QPalette::Disabled
                                       : isActiveWindow() ? QPalette::Active
                                                          : QPalette::Inactive;
    painter.setPen(palette().color(group, foregroundRole()));
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const QString shown = text();
    // Every character at its own advance, whole words too, so a word lands on the same pixels
    // whichever way it is drawn.
    qreal x = area.right() + 1;
    for (const QChar c : shown) x -= advance(c);
    const qreal y = area.top() + (area.height() - lineHeight()) / 2;
    const QStringList words = shown.split(' ');
    QHash<QString, QStaticText> kept;
    for (const QString& word : words) {
      if (words_.contains(word) || lastWords_.contains(word)) {
        QStaticText& whole = kept[word] = words_.value(word);
        painter.drawStaticText(QPointF(x, y), laidOut(whole, word));
        for (const QChar c : word) x += advance(c);
      } else {
        for (const QChar c : word) {
          painter.drawStaticText(QPointF(x, y), laidOut(glyphs_[QString(c)], QString(c)));
          x += advance(c);
        }
      }
      x += advance(' ');
    }
    words_ = std::move(kept);
    lastWords_ = words;
  }
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::FontChange) {
      glyphs_.clear();
      words_.clear();
      lastWords_.clear();
      advances_.clear();
      lineHeight_ = -1;
    }
    QLabel::changeEvent(event);
  }

 private:
  const QStaticText& laidOut(QStaticText& glyphs, const QString& text) const {
    if (glyphs.text().isEmpty()) {
      glyphs.setText(text);
      glyphs.setTextFormat(Qt::PlainText);
      glyphs.prepare(QTransform(), font());
    }
    return glyphs;
  }
  // A character's advance and the line's height in the label's font, asked of the font once:
  // each question shapes the character again.
  qreal advance(QChar c) {
    auto found = advances_.constFind(c);
    if (found == advances_.cend())
      found = advances_.insert(c, QFontMetricsF(font()).horizontalAdvance(c));
    return *found;
  }
  qreal lineHeight() {
    if (lineHeight_ < 0) lineHeight_ = QFontMetricsF(font()).height();
    return lineHeight_;
  }

  QHash<QString, QStaticText> glyphs_;  // each character's
  // The words the last paint drew, and those of them laid out whole: a word is laid out whole
  // once it is drawn a second time in a row, so a position new on every tick never is.
  QStringList lastWords_;
  QHash<QString, QStaticText> words_;
  QHash<QChar, qreal> advances_;
  qreal lineHeight_ = -1;
};

}  // namespace

PlayerWidget::PlayerWidget(MediaPlayer& player, QWidget* parent)
    : QWidget(parent),
      player_(player),
      waveform_(new WaveformView(player, this)),
      slider_(new QSlider(Qt::Horizontal, this)),
      playButton_(new QPushButton(this)),
      pauseButton_(new QPushButton(this)),
      stopButton_(new QPushButton(this)),
      voiceButton_(new QPushButton(QStringLiteral("人声"), this)),
      levelMeter_(new LevelMeter(this)),
      clipLabel_(new QLabel(this)),
      timeLabel_(new TimeLabel(this)),
      statusLabel_(new QLabel(this)) {
  setObjectName("playerWidget");
  slider_->setObjectName("seekSlider");
  playButton_->setObjectName("playButton");
  pauseButton_->setObjectName("pauseButton");
  stopButton_->setObjectName("stopButton");
  voiceButton_->setObjectName("voiceButton");
  clipLabel_->setObjectName("clipLabel");
  timeLabel_->setObjectName("timeLabel");
  statusLabel_->setObjectName("statusLabel");

  // The slider counts milliseconds: the grid positions rest on.
  slider_->setRange(0, 0);
  slider_->setPageStep(5000);
  slider_->setSingleStep(100);
  timeLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // It paints its whole rectangle itself, so nothing behind it is painted again on each tick.
  timeLabel_->setAutoFillBackground(true);
  statusLabel_->setTextFormat(Qt::PlainText);
  // A notice about the sound server is a sentence or two, and a reason comes with its address
  // on a line of its own; the face is narrow. Two lines are kept for it, so the face does not
  // jump as the line changes.
  statusLabel_->setWordWrap(true);
  statusLabel_->setMinimumHeight(2 * statusLabel_->fontMetrics().lineSpacing());

  // Symbols only, named in their tips: the face is narrow.
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(4);
  const struct {
    QPushButton* button;
    QStyle::StandardPixmap icon;
    const char* name;
  } transport[] = {{playButton_, QStyle::SP_MediaPlay, "播放"},
                   {pauseButton_, QStyle::SP_MediaPause, "暂停"},
                   {stopButton_, QStyle::SP_MediaStop, "停止"}};
  for (const auto& [button, icon, name] : transport) {
    button->setIcon(withGreyedLook(*style(), style()->standardIcon(icon)));
    button->setToolTip(name);
    button->setAccessibleName(name);
    button->setFixedWidth(44);
    buttons->addWidget(button);
  }
  // Play stays down while the accompaniment plays.
  playButton_->setCheckable(true);
  // Down: the face's own play mixes the take in (the window's starts never do).
  voiceButton_->setCheckable(true);
  voiceButton_->setChecked(true);
  voiceButton_->setToolTip(QStringLiteral("按下时，用这里的播放键听伴奏和录下的人声"));
  voiceButton_->setAccessibleName(QStringLiteral("人声"));
  voiceButton_->setFixedWidth(44);
  buttons->addWidget(voiceButton_);
  clipLabel_->setTextFormat(Qt::PlainText);
  QPalette warning = clipLabel_->palette();
  warning.setColor(QPalette::WindowText, QColor(220, 0, 0));
  clipLabel_->setPalette(warning);
  auto* level = new QHBoxLayout;
  level->setSpacing(4);
  level->addWidget(levelMeter_, 1);
  level->addWidget(clipLabel_);
  // The time takes the right end of the row at a fixed size (see fitTimeLabel), so its text,
  // new on every tick while playing, repaints the label alone and never lays the face out again.
  buttons->addStretch(1);
  buttons->addWidget(timeLabel_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 4, 4, 4);
  layout->setSpacing(4);
  layout->addWidget(waveform_, 1);
  layout->addLayout(level);
  layout->addWidget(slider_);
  layout->addLayout(buttons);
  layout->addWidget(statusLabel_);
  // The latency measurement keeps to a row of its own, usable whatever the controls' lock.
  calibration_ = new LatencyCalibrationWidget(player_, this);
  layout->addWidget(calibration_);

  connect(playButton_, &QPushButton::clicked, this, [this] {
    player_.playFromFace(voiceButton_->isChecked());
    refresh();
  });
  connect(voiceButton_, &QPushButton::toggled, this, [this](bool withVoice) {
    player_.setVoiceMixed(withVoice);
    refresh();
  });
  connect(pauseButton_, &QPushButton::clicked, this, [this] {
    player_.pause();
    refresh();
  });
  connect(stopButton_, &QPushButton::clicked, this, [this] {
    player_.stop();
    refresh();
  });
  // Only the user moves the slider here: refresh() sets it with its signals blocked.
  connect(slider_, &QSlider::valueChanged, this, [this](int milliseconds) {
    player_.setCurrentPosition(milliseconds / 1000.0);
    refresh();
  });

  timer_.setInterval(kMovingInterval);
  connect(&timer_, &QTimer::timeout, this, &PlayerWidget::refresh);
  meterTimer_.setInterval(kMovingInterval);
  connect(&meterTimer_, &QTimer::timeout, this, &PlayerWidget::showLevel);
  refresh();
}

void PlayerWidget::showLevel() {
  const TakeView* take = player_.takeView();
  const InputLevel level = take != nullptr && take->takeOpen() ? take->inputLevel() : InputLevel{};
  levelMeter_->setLevel(level.live, level.peak);
}

void PlayerWidget::setControlsEnabled(bool enabled) {
  for (QWidget* control : std::initializer_list<QWidget*>{
           waveform_, slider_, playButton_, pauseButton_, stopButton_, voiceButton_}) {
    control->setEnabled(enabled);
  }
}

void PlayerWidget::refresh() {
  calibration_->refresh();
  const DecodedAudio* audio = player_.audio();
  const Frames length = audio != nullptr ? audio->available() : 0;
  const Frames position = player_.positionFrames();
  const bool playing = player_.playing();
  // Only what moved is drawn again: a face at rest costs nothing but this reading.
  if (position != shownPosition_ || length != shownLength_) {
    shownPosition_ = position;
    shownLength_ = length;
    {
      const QSignalBlocker quiet(slider_);
      slider_->setMaximum(static_cast<int>(length / audio::kFramesPerMillisecond));
      const int value = static_cast<int>(position / audio::kFramesPerMillisecond);
      // While playing, the handle is moved once it has a pixel to go: a new value each tick
      // would repaint a slider whose handle stands still. At rest it shows the exact value.
      const int perPixel = std::max(1, slider_->maximum() / std::max(1, slider_->width()));
      if (!slider_->isSliderDown() && (!playing || std::abs(value - slider_->value()) >= perPixel))
        slider_->setValue(value);
    }
    const QString time = formatTime(position) + " / " + formatTime(length);
    if (time.size() != timeLabel_->text().size()) fitTimeLabel(time);
    timeLabel_->setText(time);
  }
  waveform_->refresh();
  if (playButton_->isChecked() != playing) playButton_->setChecked(playing);
  const TakeView* take = player_.takeView();
  const bool takeOpen = take != nullptr && take->takeOpen();
  showLevel();
  const QString clips = clipWarning(takeOpen ? take->clipCount() : 0);
  if (clipLabel_->text() != clips) clipLabel_->setText(clips);
  showStatus();
  // Read often only while something moves. At rest the player tells the face of what the
  // window does, and a look once a second catches what the device says meanwhile. While
  // playing, a read comes as the playhead moves a pixel; an open take's waveform grows and its
  // clips are counted as often, at the least ten times a second.
  const bool moving = playing || takeOpen || (audio != nullptr && !audio->finished()) ||
                      player_.deviceNotice() != audio::DeviceNotice::kNone;
  const int interval = !moving    ? kRestingInterval
                       : playing  ? playingInterval(length)
                       : takeOpen ? kPlayingInterval
                                  : kMovingInterval;
  if (timer_.interval() != interval) timer_.setInterval(interval);
  // The level meter follows the voice within 50 ms, on a read of its own that costs little.
  if (takeOpen && isVisible() && !meterTimer_.isActive()) meterTimer_.start();
  if (!takeOpen && meterTimer_.isActive()) meterTimer_.stop();
}

int PlayerWidget::playingInterval(Frames length) const {
  // As long as the playhead and the slider's handle take to move a pixel, so each read moves
  // them by a pixel at the most and they still glide; within 40 to 100 ms, so the time heard
  // runs on ten times a second at least. Each read that draws costs the UI thread, and on a
  // desktop the display server too, about as much as the drawing itself.
  const int pixels = std::max({1, waveform_->width() - 2, slider_->width()});
  const Frames perPixel = length / audio::kFramesPerMillisecond / pixels;
  return static_cast<int>(std::clamp<Frames>(perPixel, kMovingInterval, kPlayingInterval));
}

QString PlayerWidget::clipWarning(int clips) {
  if (clips <= 0) return {};
  return QStringLiteral("声音太大，录音失真了 %1 次").arg(clips);
}

void PlayerWidget::fitTimeLabel(const QString& time) {
  // As wide as the text would be with its widest digit in every place, so the size holds while
  // the digits run: a widget whose size is fixed changes no layout when its text does.
  QChar widest('0');
  const QFontMetrics metrics = timeLabel_->fontMetrics();
  for (char digit = '1'; digit <= '9'; ++digit) {
    if (metrics.horizontalAdvance(QChar(digit)) > metrics.horizontalAdvance(widest))
      widest = QChar(digit);
  }
  QString sample = time;
  for (QChar& c : sample) {
    if (c.isDigit()) c = widest;
  }
  const QMargins margins = timeLabel_->contentsMargins();
  // One pixel more: the advance is rounded, and a label cut short would elide nothing but clip.
  timeLabel_->setFixedSize(
      metrics.horizontalAdvance(sample) + margins.left() + margins.right() +
          2 * timeLabel_->margin() + 1,
      metrics.height() + margins.top() + margins.bottom() + 2 * timeLabel_->margin());
}

PlayerWidget::Status PlayerWidget::status() const {
  // What the device has to say comes first while it lasts; the player's own line returns after.
  const TakeView* take = player_.takeView();
  const QString notice = take != nullptr && take->takeRecording()
                             ? recordingNoticeText(player_.deviceNotice())
                             : deviceNoticeText(player_.deviceNotice());
  if (!notice.isEmpty()) return {notice, {}};
  // Next, a take that a crash would lose: the singer may want to save it soon.
  if (const std::string take = player_.takeNotice(); !take.empty())
    return {QString::fromStdString(take), {}};
  const DecodedAudio* audio = player_.audio();
  if (audio == nullptr) return {"未打开伴奏", {}};
  const QString address = QString::fromStdString(player_.shownAddress());
  const bool finished = audio->finished();
  if (finished && !audio->error().empty()) return {QString::fromStdString(audio->error()), address};
  if (player_.waitingForData()) return {"伴奏的数据还没到，先放静音，时间照走……", address};
  if (!finished && audio->available() == 0) return {"正在打开…", address};
  if (audio->truncated()) {
    return {QString("伴奏太长，只播放前 %1 分钟").arg(audio->available() / audio::kRate / 60),
            address};
  }
  return {{}, address};
}

void PlayerWidget::showStatus() {
  const Status shown = status();
  // Read on every tick, but laid out (the elision shapes the whole address) only when it or the
  // width changed.
  const int width = statusLabel_->contentsRect().width();
  if (shown.reason == shownStatus_.reason && shown.address == shownStatus_.address &&
      width == shownStatusWidth_) {
    return;
  }
  shownStatus_ = shown;
  shownStatusWidth_ = width;
  // The reason wraps as it must; the address takes one line, elided in the middle, so the
  // folder's start and the file's name stay in view.
  const QString address =
      statusLabel_->fontMetrics().elidedText(shown.address, Qt::ElideMiddle, width);
  QString text = shown.reason;
  if (!address.isEmpty()) text += (text.isEmpty() ? "" : "\n") + address;
  if (statusLabel_->text() != text) statusLabel_->setText(text);
  QString whole = shown.reason;
  if (!shown.address.isEmpty()) whole += (whole.isEmpty() ? "" : "\n") + shown.address;
  if (statusLabel_->toolTip() != whole) statusLabel_->setToolTip(whole);
}

void PlayerWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  showStatus();  // the address is elided to the width
}

void PlayerWidget::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  refresh();
  timer_.start();
}

void PlayerWidget::hideEvent(QHideEvent* event) {
  timer_.stop();
  meterTimer_.stop();
  QWidget::hideEvent(event);
}

}  // namespace media

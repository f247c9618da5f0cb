#include "media/player/waveform_view.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <vector>

#include "media/player/media_player.h"

namespace media {

using audio::Frames;

namespace {
// The playhead's pen, in pixels; a column band this much wider on each side covers it.
constexpr int kPlayheadWidth = 2;
}  // namespace

WaveformView::WaveformView(MediaPlayer& player, QWidget* parent)
    : QWidget(parent), player_(player) {
  setObjectName("waveform");
  setMinimumHeight(40);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Every pixel is drawn here: the parent need not paint behind it first.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

int WaveformView::playheadAt(Frames position) const {
  if (shownLength_ == 0) return 0;
  const int width = std::max(1, this->width() - 2);
  const Frames clamped = std::clamp<Frames>(position, 0, shownLength_);
  return 1 + static_cast<int>(static_cast<double>(clamped) * width / shownLength_);
}

void WaveformView::refresh() {
  const DecodedAudio* audio = player_.audio();
  // finished before available and peaks, so a finished accompaniment is read whole.
  const bool finished = audio == nullptr || audio->finished();
  const Frames length = audio != nullptr ? audio->available() : 0;
  const std::size_t peaks = audio != nullptr ? audio->peakCount() : 0;
  const Frames position = player_.positionFrames();
  const bool grew = length != shownLength_ || peaks != shownPeaks_;
  if (audio != shownAudio_ ||
      (grew && (finished || shownLength_ == 0 || sinceWhole_.elapsed() >= kGrowthInterval))) {
    shownAudio_ = audio;
    shownLength_ = length;
    shownPeaks_ = peaks;
    shownPosition_ = position;
    shownPlayhead_ = playheadAt(position);
    imagesStale_ = true;
    sinceWhole_.start();
    update();
    return;
  }
  shownPosition_ = position;
  const int playhead = playheadAt(position);
  if (playhead == shownPlayhead_) return;
  updateColumns(shownPlayhead_, playhead);
  shownPlayhead_ = playhead;
}

void WaveformView::updateColumns(int from, int to) {
  const int left = std::min(from, to) - kPlayheadWidth;
  const int right = std::max(from, to) + kPlayheadWidth;
  update(QRect(left, 0, right - left + 1, height()));
}

void WaveformView::drawImages() {
  const qreal ratio = devicePixelRatioF();
  const QSize pixels = size() * ratio;
  played_ = QPixmap(pixels);
  ahead_ = QPixmap(pixels);
  played_.setDevicePixelRatio(ratio);
  ahead_.setDevicePixelRatio(ratio);

  const bool on = isEnabled();
  const QPalette& colours = palette();
  const int width = std::max(1, this->width() - 2);
  // Each column shows the largest peak of the stretch of audio it covers; gathered once for
  // both images.
  std::vector<float> columns(static_cast<std::size_t>(width), 0.0f);
  if (shownAudio_ != nullptr && shownLength_ > 0) {
    const double peaksPerColumn =
        static_cast<double>(shownLength_) / DecodedAudio::kPeakFrames / width;
    for (int column = 0; column < width; ++column) {
      const auto first = static_cast<std::size_t>(column * peaksPerColumn);
      const auto last =
          std::max(first + 1, static_cast<std::size_t>((column + 1) * peaksPerColumn));
      float peak = 0.0f;
      for (std::size_t i = first; i < std::min(last, shownPeaks_); ++i)
        peak = std::max(peak, shownAudio_->peak(i));
      columns[static_cast<std::size_t>(column)] = peak;
    }
  }
  const int middle = height() / 2;
  const double halfHeight = (height() - 4) / 2.0;
  const QColor played = on ? colours.color(QPalette::Highlight) : colours.color(QPalette::Dark);
  const QColor ahead = on ? colours.color(QPalette::Text) : colours.color(QPalette::Mid);
  for (auto [image, colour] : {std::pair{&played_, played}, std::pair{&ahead_, ahead}}) {
    QPainter painter(image);
    painter.fillRect(rect(), colours.color(QPalette::Base));
    painter.setPen(colours.color(QPalette::Mid));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    if (shownLength_ == 0) continue;
    painter.setPen(colour);
    for (int column = 0; column < width; ++column) {
      const int reach =
          std::max(1, static_cast<int>(columns[static_cast<std::size_t>(column)] * halfHeight));
      painter.drawLine(1 + column, middle - reach, 1 + column, middle + reach);
    }
  }
  imagesStale_ = false;
}

void WaveformView::paintEvent(QPaintEvent* event) {
  if (imagesStale_ || played_.deviceIndependentSize().toSize() != size()) drawImages();
  QPainter painter(this);
  const QRect exposed = event->rect();
  // Left of the playhead in the played colour, from it on in the colour ahead.
  const int playhead = shownLength_ > 0 ? shownPlayhead_ : 0;
  const QRect left = exposed.intersected(QRect(0, 0, playhead, height()));
  const QRect right = exposed.intersected(QRect(playhead, 0, width() - playhead, height()));
  // The images' own coordinates are in device pixels.
  const qreal ratio = played_.devicePixelRatio();
  const auto copy = [&](const QRect& part, const QPixmap& image) {
    if (part.isEmpty()) return;
    painter.drawPixmap(
        QRectF(part), image,
        QRectF(part.x() * ratio, part.y() * ratio, part.width() * ratio, part.height() * ratio));
  };
  copy(left, played_);
  copy(right, ahead_);
  if (shownLength_ == 0) return;
  const bool on = isEnabled();
  const QPalette& colours = palette();
  painter.setPen(
      QPen(on ? colours.color(QPalette::Highlight).darker(150) : colours.color(QPalette::Dark),
           kPlayheadWidth));
  painter.drawLine(playhead, 0, playhead, height());
}

void WaveformView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  imagesStale_ = true;
  shownPlayhead_ = playheadAt(shownPosition_);
}

void WaveformView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) {
    imagesStale_ = true;
    update();
  }
}

void WaveformView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) seekTo(event->position().x());
}

void WaveformView::mouseMoveEvent(QMouseEvent* event) {
  if (event->buttons() & Qt::LeftButton) seekTo(event->position().x());
}

void WaveformView::seekTo(double x) {
  const DecodedAudio* audio = player_.audio();
  if (audio == nullptr) return;
  const double fraction = std::clamp((x - 1.0) / std::max(1, width() - 2), 0.0, 1.0);
  player_.setCurrentPosition(fraction * static_cast<double>(audio->available()) / audio::kRate);
  refresh();
}

}  // namespace media

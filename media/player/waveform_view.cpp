#include "media/player/waveform_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>

#include "media/player/media_player.h"

namespace media {

using audio::Frames;

WaveformView::WaveformView(MediaPlayer& player, QWidget* parent)
    : QWidget(parent), player_(player) {
  setObjectName("waveform");
  setMinimumHeight(40);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void WaveformView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const bool on = isEnabled();
  const QPalette& colours = palette();
  painter.fillRect(rect(), colours.color(QPalette::Base));
  painter.setPen(colours.color(QPalette::Mid));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));

  const DecodedAudio* audio = player_.audio();
  const Frames length = audio != nullptr ? audio->available() : 0;
  if (length == 0) return;

  const int width = std::max(1, this->width() - 2);
  const int middle = height() / 2;
  const double halfHeight = (height() - 4) / 2.0;
  const Frames position = player_.positionFrames();
  const int playhead = 1 + static_cast<int>(static_cast<double>(position) * width / length);
  const QColor played = on ? colours.color(QPalette::Highlight) : colours.color(QPalette::Dark);
  const QColor ahead = on ? colours.color(QPalette::Text) : colours.color(QPalette::Mid);

  // Each column shows the largest peak of the stretch of audio it covers.
  const std::size_t peaks = audio->peakCount();
  const double peaksPerColumn = static_cast<double>(length) / DecodedAudio::kPeakFrames / width;
  for (int column = 0; column < width; ++column) {
    const auto first = static_cast<std::size_t>(column * peaksPerColumn);
    const auto last = std::max(first + 1, static_cast<std::size_t>((column + 1) * peaksPerColumn));
    float peak = 0.0f;
    for (std::size_t i = first; i < std::min(last, peaks); ++i)
      peak = std::max(peak, audio->peak(i));
    const int reach = std::max(1, static_cast<int>(peak * halfHeight));
    const int x = 1 + column;
    painter.setPen(x < playhead ? played : ahead);
    painter.drawLine(x, middle - reach, x, middle + reach);
  }
  painter.setPen(
      QPen(on ? colours.color(QPalette::Highlight).darker(150) : colours.color(QPalette::Dark), 2));
  painter.drawLine(playhead, 0, playhead, height());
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
  update();
}

}  // namespace media

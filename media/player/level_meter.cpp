/*
 * Turns input peaks into a coloured bar and a held-peak mark. setLevel() stores the levels in dB
 * and asks for a repaint only if a pixel position differs from the one paintEvent() last recorded
 * in shownBar_ and shownHold_.
 */
#include "media/player/level_meter.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace media {

LevelMeter::LevelMeter(QWidget* parent) : QWidget(parent) {
  setObjectName("levelMeter");
  setToolTip(QStringLiteral("话筒的音量（最近 50 毫秒的峰值，单位 dBFS）"));
  setAccessibleName(QStringLiteral("输入音量"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(12);
  // Qt no longer clears the background, so paintEvent() must fill the whole rectangle.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

// A peak of 0.5 gives about -6.02; 0.0005 would give -66 and is raised to -60.
double LevelMeter::toDb(float peak) {
  if (peak <= 0.0f) return kFloorDb;
  return std::max(kFloorDb, 20.0 * std::log10(static_cast<double>(peak)));
}

// At width 200 the span is 198, so -18 dB lands at 1 + lround(0.7 * 198) = 140.
int LevelMeter::xOf(double db) const {
  const int span = std::max(1, width() - 2);
  return 1 + static_cast<int>(std::lround((db - kFloorDb) / -kFloorDb * span));
}

void LevelMeter::setLevel(bool live, float peak) {
  const double db = live ? toDb(peak) : kFloorDb;
  if (!live) {
    holdDb_ = kFloorDb;
  } else if (db >= holdDb_ || !sinceHold_.isValid() || sinceHold_.elapsed() >= kHoldMs) {
    holdDb_ = db;
    sinceHold_.start();
  }
  live_ = live;
  peakDb_ = db;
  // Only a move of a pixel is drawn: at rest, or with a steady voice, nothing repaints.
  const int bar = live ? xOf(peakDb_) : -1;
  // xOf() gives at least 1 for levels from the floor up, so -1 marks "not live" and going live
  // forces a repaint.
  const int hold = live ? xOf(holdDb_) : -1;
  if (bar != shownBar_ || hold != shownHold_) update();
}

void LevelMeter::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QPalette& colours = palette();
  const QRect area = rect();
  painter.fillRect(area, colours.color(QPalette::Base));
  painter.setPen(colours.color(QPalette::Mid));
  painter.drawRect(area.adjusted(0, 0, -1, -1));
  shownBar_ = live_ ? xOf(peakDb_) : -1;
  shownHold_ = live_ ? xOf(holdDb_) : -1;
  if (!live_) return;
  // Green up to -18 dBFS, yellow to -6, red above: where a voice sits, where it is hot, and
  // where it is about to clip.
  const struct {
    double from, to;
    QColor colour;
  } bands[] = {{kFloorDb, -18.0, QColor(40, 170, 70)},
               {-18.0, -6.0, QColor(220, 190, 30)},
               {-6.0, 0.0, QColor(220, 40, 30)}};
  // At -12 dB and width 200 the bar ends at 159: green fills 1 to 140, yellow 140 to 159, and red,
  // starting at 179, is skipped.
  for (const auto& band : bands) {
    const int left = xOf(band.from);
    const int right = std::min(xOf(band.to), shownBar_);
    if (right > left) painter.fillRect(QRect(left, 2, right - left, height() - 4), band.colour);
  }
  if (holdDb_ > kFloorDb) {
    painter.setPen(holdDb_ > -6.0 ? QColor(220, 40, 30) : colours.color(QPalette::Text));
    painter.drawLine(shownHold_, 1, shownHold_, height() - 2);
  }
}

}  // namespace media

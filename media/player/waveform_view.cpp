/*
 * Draws the accompaniment and an open take from a snapshot of the player's state. refresh() takes
 * the snapshot, then either marks the images stale or asks for a narrow repaint; paintEvent()
 * rebuilds stale images and otherwise only copies from them. A changed take can skip that rebuild,
 * because refreshLane() draws its new columns straight into the lane's image. Mouse input goes to
 * the player through seekTo() and comes back through refresh().
 */
#include "media/player/waveform_view.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <vector>

#include "media/player/media_player.h"
#include "media/take_view.h"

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

// The outermost pixel on each side belongs to the border, so columns start at 1. In a view 361
// wide, 359 columns carry the axis: its middle falls on 1 + 179 = 180 and its end on 360.
int WaveformView::playheadAt(Frames position) const {
  const Frames axis = axisLength();
  if (axis == 0) return 0;
  const int width = std::max(1, this->width() - 2);
  const Frames clamped = std::clamp<Frames>(position, 0, axis);
  return 1 + static_cast<int>(static_cast<double>(clamped) * width / axis);
}

// A height of 120 splits into 72 rows here and 48 for the lane. laneRect() takes the remainder
// rather than its own fraction, so rounding loses no row.
int WaveformView::accompanimentHeight() const {
  return shownTakeOpen_ ? height() * 3 / 5 : height();
}

QRect WaveformView::laneRect() const {
  if (!shownTakeOpen_) return {};
  const int top = accompanimentHeight();
  return {0, top, width(), height() - top};
}

// Falls back to the take as long as the shown length is 0, which includes an accompaniment that
// has no decoded frames yet.
Frames WaveformView::axisLength() const {
  return shownLength_ > 0 ? shownLength_ : shownTakeLength_;
}

// Columns beyond the take's last peak stay 0, which drawLaneColumns() leaves blank, and peaks
// beyond the axis are not shown.
std::vector<float> WaveformView::takeColumns(std::span<const float> peaks) const {
  const int width = std::max(1, this->width() - 2);
  std::vector<float> columns(static_cast<std::size_t>(width), 0.0f);
  const Frames axis = axisLength();
  if (axis == 0) return columns;
  // As the accompaniment's: each column the largest peak of the stretch it covers.
  const double peaksPerColumn = static_cast<double>(axis) / TakeView::kPeakFrames / width;
  for (int column = 0; column < width; ++column) {
    const auto first = static_cast<std::size_t>(column * peaksPerColumn);
    // At least one peak per column, for an axis with fewer peaks than columns: at 0.25 peaks per
    // column, columns 0 to 3 all show peak 0 instead of leaving gaps.
    const auto last = std::max(first + 1, static_cast<std::size_t>((column + 1) * peaksPerColumn));
    float peak = 0.0f;
    for (std::size_t i = first; i < std::min(last, peaks.size()); ++i)
      peak = std::max(peak, peaks[i]);
    columns[static_cast<std::size_t>(column)] = peak;
  }
  return columns;
}

// Draws the half-open range [from, to) out of laneColumns_, which must already hold the new peaks.
// Column c lies at x = 1 + c, inside the border.
void WaveformView::drawLaneColumns(int from, int to) {
  if (lane_.isNull()) return;
  QPainter painter(&lane_);
  const QPalette& colours = palette();
  const bool on = isEnabled();
  const int height = lane_.deviceIndependentSize().toSize().height();
  const int middle = height / 2;
  const double halfHeight = (height - 4) / 2.0;
  // Muted while the face is locked, as the rest is greyed, yet still the voice's own colours:
  // the lane is watched most while recording, when the face is locked.
  const QColor voice = on ? QColor(0, 140, 90) : QColor(110, 170, 145);
  const QColor clipped = on ? QColor(220, 0, 0) : QColor(210, 100, 100);
  for (int column = from; column < to; ++column) {
    // Cleared first because a peak may have shrunk. The top and bottom rows are spared, as they
    // hold the border that only drawLane() paints.
    painter.fillRect(QRect(1 + column, 1, 1, height - 2), colours.color(QPalette::Base));
    const float peak = laneColumns_[static_cast<std::size_t>(column)];
    // Never sung: nothing drawn, not even the hairline of silence.
    if (peak <= 0.0f) continue;
    // In a lane 48 high, a peak of 0.5 reaches 11 rows either side of row 24. The minimum of 1
    // keeps the quietest sound visible.
    const int reach = std::max(1, static_cast<int>(peak * halfHeight));
    painter.setPen(peak >= kFullScaleMark ? clipped : voice);
    painter.drawLine(1 + column, middle - reach, 1 + column, middle + reach);
  }
}

// Relies on refresh() having just set shownTakeOpen_, which guarantees a take here. The revision
// check lets an unchanged take cost almost nothing.
void WaveformView::refreshLane() {
  if (!shownTakeOpen_) return;
  const TakeView* take = player_.takeView();
  const std::uint64_t revision = take->takePeaksRevision();
  if (revision == shownTakeRevision_) return;
  const std::span<const float> peaks = take->takePeaks();
  const Frames takeLength = static_cast<Frames>(peaks.size()) * TakeView::kPeakFrames;
  shownTakeRevision_ = revision;
  if (shownLength_ == 0 && takeLength != shownTakeLength_) {
    // The take is the axis: a new length moves every column.
    shownTakeLength_ = takeLength;
    imagesStale_ = true;
    update();
    return;
  }
  shownTakeLength_ = takeLength;
  const std::vector<float> columns = takeColumns(peaks);
  // A stale image is about to be rebuilt whole, and columns of another width cannot be compared
  // one by one, so both cases are left to the next paint.
  if (imagesStale_ || columns.size() != laneColumns_.size()) {
    imagesStale_ = true;
    update();
    return;
  }
  // The first and last changed columns bound a single repaint. If columns 100 and 103 changed, the
  // four from 100 to 103 are redrawn, starting at x = 101.
  int first = -1;
  int last = -1;
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (columns[c] == laneColumns_[c]) continue;
    laneColumns_[c] = columns[c];
    if (first < 0) first = static_cast<int>(c);
    last = static_cast<int>(c);
  }
  if (first < 0) return;
  drawLaneColumns(first, last + 1);
  const QRect lane = laneRect();
  update(QRect(1 + first, lane.top(), last - first + 1, lane.height()));
}

void WaveformView::refresh() {
  const TakeView* take = player_.takeView();
  const bool takeOpen = take != nullptr && take->takeOpen();
  // Opening or closing a take moves the boundary between the two parts, so the accompaniment's
  // images are stale as well as the lane.
  if (takeOpen != shownTakeOpen_) {
    shownTakeOpen_ = takeOpen;
    shownTakeRevision_ = 0;
    shownTakeLength_ = 0;
    laneColumns_.clear();
    imagesStale_ = true;
    update();
  }
  // Comes before the playhead is placed: without an accompaniment, playheadAt() scales by the
  // take's length, which this updates.
  refreshLane();
  const DecodedAudio* audio = player_.audio();
  // finished before available and peaks, so a finished accompaniment is read whole.
  const bool finished = audio == nullptr || audio->finished();
  const Frames length = audio != nullptr ? audio->available() : 0;
  const std::size_t peaks = audio != nullptr ? audio->peakCount() : 0;
  const Frames position = player_.positionFrames();
  const bool grew = length != shownLength_ || peaks != shownPeaks_;
  // Growth that comes too soon is not recorded, so it still counts as growth on the next call.
  // Finished audio skips the wait, so the final length is shown without delay. The timer is read
  // only once a length is shown, and by then it has been started.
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
  // Many positions share a column, so small moves end here without a repaint.
  if (playhead == shownPlayhead_) return;
  updateColumns(shownPlayhead_, playhead);
  shownPlayhead_ = playhead;
}

// Works in either direction and covers everything between the two places, since those columns
// change colour. A move from 100 to 103 repaints columns 98 to 105.
void WaveformView::updateColumns(int from, int to) {
  const int left = std::min(from, to) - kPlayheadWidth;
  const int right = std::max(from, to) + kPlayheadWidth;
  update(QRect(left, 0, right - left + 1, height()));
}

void WaveformView::drawImages() {
  const qreal ratio = devicePixelRatioF();
  // Covers the whole widget even with a lane open, because paintEvent() compares this size with
  // the widget's. The rows below the accompaniment's part stay unpainted and are not copied from.
  const QSize pixels = size() * ratio;
  played_ = QPixmap(pixels);
  ahead_ = QPixmap(pixels);
  played_.setDevicePixelRatio(ratio);
  ahead_.setDevicePixelRatio(ratio);

  const bool on = isEnabled();
  const QPalette& colours = palette();
  const int width = std::max(1, this->width() - 2);
  const int height = accompanimentHeight();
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
      // Bounded by the count refresh() recorded, not the current one, so the peaks match the
      // length the columns were scaled by.
      for (std::size_t i = first; i < std::min(last, shownPeaks_); ++i)
        peak = std::max(peak, shownAudio_->peak(i));
      columns[static_cast<std::size_t>(column)] = peak;
    }
  }
  const int middle = height / 2;
  const double halfHeight = (height - 4) / 2.0;
  const QColor played = on ? colours.color(QPalette::Highlight) : colours.color(QPalette::Dark);
  const QColor ahead = on ? colours.color(QPalette::Text) : colours.color(QPalette::Mid);
  for (auto [image, colour] : {std::pair{&played_, played}, std::pair{&ahead_, ahead}}) {
    QPainter painter(image);
    const QRect area(0, 0, this->width(), height);
    painter.fillRect(area, colours.color(QPalette::Base));
    painter.setPen(colours.color(QPalette::Mid));
    // A one pixel pen draws a rectangle one pixel larger than its size, so it is reduced to keep
    // the right and bottom edges inside.
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    if (shownLength_ == 0) continue;
    painter.setPen(colour);
    for (int column = 0; column < width; ++column) {
      // Silence still gets a short line here, unlike the lane, where a peak of 0 draws nothing.
      const int reach =
          std::max(1, static_cast<int>(columns[static_cast<std::size_t>(column)] * halfHeight));
      painter.drawLine(1 + column, middle - reach, 1 + column, middle + reach);
    }
  }
  drawLane();
  imagesStale_ = false;
}

// Reads the take afresh and records its revision, so refreshLane() has nothing to do until the
// take changes again.
void WaveformView::drawLane() {
  const QRect lane = laneRect();
  if (lane.isEmpty()) {
    lane_ = QPixmap();
    laneColumns_.clear();
    return;
  }
  const qreal ratio = devicePixelRatioF();
  lane_ = QPixmap(lane.size() * ratio);
  lane_.setDevicePixelRatio(ratio);
  {
    // This painter's scope must end before drawLaneColumns() opens its own, as a pixmap takes one
    // active painter at a time.
    QPainter painter(&lane_);
    painter.fillRect(QRect(QPoint(0, 0), lane.size()), palette().color(QPalette::Base));
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(QRect(QPoint(0, 0), lane.size()).adjusted(0, 0, -1, -1));
  }
  const TakeView* take = player_.takeView();
  const std::span<const float> peaks = take->takePeaks();
  shownTakeRevision_ = take->takePeaksRevision();
  // Set before takeColumns(), which uses it as the axis when there is no accompaniment.
  shownTakeLength_ = static_cast<Frames>(peaks.size()) * TakeView::kPeakFrames;
  laneColumns_ = takeColumns(peaks);
  drawLaneColumns(0, static_cast<int>(laneColumns_.size()));
}

void WaveformView::paintEvent(QPaintEvent* event) {
  // Rebuilding waits until a paint, so several changes in between cost one redraw.
  if (imagesStale_ || played_.deviceIndependentSize().toSize() != size()) drawImages();
  QPainter painter(this);
  const QRect exposed = event->rect();
  // Left of the playhead in the played colour, from it on in the colour ahead.
  const int playhead = axisLength() > 0 ? shownPlayhead_ : 0;
  const int top = accompanimentHeight();
  // With the playhead at 180, columns 0 to 179 come from played_ and the rest from ahead_.
  const QRect left = exposed.intersected(QRect(0, 0, playhead, top));
  const QRect right = exposed.intersected(QRect(playhead, 0, width() - playhead, top));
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
  const QRect lane = laneRect();
  if (const QRect part = exposed.intersected(lane); !part.isEmpty() && !lane_.isNull()) {
    // The lane's image has its own origin, so the lane's top is subtracted before scaling to
    // device pixels.
    painter.drawPixmap(QRectF(part), lane_,
                       QRectF(part.x() * ratio, (part.y() - lane.top()) * ratio,
                              part.width() * ratio, part.height() * ratio));
  }
  if (axisLength() == 0) return;
  const bool on = isEnabled();
  const QPalette& colours = palette();
  painter.setPen(
      QPen(on ? colours.color(QPalette::Highlight).darker(150) : colours.color(QPalette::Dark),
           kPlayheadWidth));
  // Runs the full height, marking the same instant in the lane.
  painter.drawLine(playhead, 0, playhead, height());
}

void WaveformView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  imagesStale_ = true;
  // The same frame falls on another column at the new width, so it is recomputed from the kept
  // position.
  shownPlayhead_ = playheadAt(shownPosition_);
}

void WaveformView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Both changes affect colours already painted into the images, so a plain repaint would show the
  // old ones.
  if (event->type() == QEvent::EnabledChange || event->type() == QEvent::PaletteChange) {
    imagesStale_ = true;
    update();
  }
}

void WaveformView::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) seekTo(event->position().x());
}

void WaveformView::mouseMoveEvent(QMouseEvent* event) {
  // A move event names no button of its own, so the held buttons are tested instead.
  if (event->buttons() & Qt::LeftButton) seekTo(event->position().x());
}

void WaveformView::seekTo(double x) {
  const DecodedAudio* audio = player_.audio();
  if (audio == nullptr) return;
  // Inverts playheadAt(): x = 180.5 in a view 361 wide gives 179.5 / 359 = 0.5. Clamping sends a
  // drag beyond either edge to the start or the end.
  const double fraction = std::clamp((x - 1.0) / std::max(1, width() - 2), 0.0, 1.0);
  // The fraction is of the frames decoded so far, and dividing by the rate turns frames into
  // seconds.
  player_.setCurrentPosition(fraction * static_cast<double>(audio->available()) / audio::kRate);
  // Moves the playhead now instead of at the next regular refresh.
  refresh();
}

}  // namespace media

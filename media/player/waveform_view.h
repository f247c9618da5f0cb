// The waveform overview of the accompaniment with the playhead. It doubles as a seek control:
// a click or a drag anywhere moves the player there. The waveform is drawn once per size,
// accompaniment and length into two images (played and ahead), so a moving playhead repaints
// only the columns it left and entered, and a face at rest repaints nothing.
//
// While a take is open, the take's own waveform takes a lane under the accompaniment's, on the
// same time axis (the accompaniment's length; the take's while there is no accompaniment).
// Columns where the voice reached full scale are red. The lane is an image of its own: when the
// take changes, only the columns whose peak changed are drawn again.
#pragma once

#include <QElapsedTimer>
#include <QPixmap>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/frames.h"

namespace media {

class DecodedAudio;
class MediaPlayer;

class WaveformView final : public QWidget {
  Q_OBJECT

 public:
  // UI thread. Draws `player`'s accompaniment, which must outlive the view.
  explicit WaveformView(MediaPlayer& player, QWidget* parent = nullptr);

  QSize sizeHint() const override { return {361, 120}; }

  // Where a column of the take's lane counts as full scale, of full scale (-0.1 dBFS).
  static constexpr float kFullScaleMark = 0.989f;
  // UI thread. The take's lane, in the view's coordinates; empty while no take is open.
  QRect laneRect() const;
  // UI thread. The peak (0..1) each column of the lane shows, left to right.
  const std::vector<float>& laneColumns() const { return laneColumns_; }
  // The column of the playhead at `position` on the shown length; 0 when nothing is shown.
  int playheadAt(audio::Frames position) const;

  // UI thread. Reads the player and asks to repaint what changed: everything when the
  // accompaniment or its length did (while it decodes, at most every kGrowthInterval), else the
  // columns between the playhead's old and new place; nothing when neither moved.
  void refresh();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void seekTo(double x);
  // Draws the waveform of what is shown now, in both colours, at the current size.
  void drawImages();
  void updateColumns(int from, int to);
  // The height of the accompaniment's part: all of it, or what the lane leaves.
  int accompanimentHeight() const;
  // The length the time axis spans, in frames.
  audio::Frames axisLength() const;
  // The lane's column peaks for the take's peaks now.
  std::vector<float> takeColumns(std::span<const float> peaks) const;
  void drawLaneColumns(int from, int to);
  // Draws the whole lane at the current size.
  void drawLane();
  // Reads the take and redraws the lane's columns that changed.
  void refreshLane();

  MediaPlayer& player_;
  // What the images and the playhead show now. Paint events draw only this, so a partial
  // update never mixes two states.
  const DecodedAudio* shownAudio_ = nullptr;
  audio::Frames shownLength_ = 0;
  std::size_t shownPeaks_ = 0;
  audio::Frames shownPosition_ = 0;
  int shownPlayhead_ = 0;
  bool imagesStale_ = true;
  QPixmap played_;
  QPixmap ahead_;
  QElapsedTimer sinceWhole_;  // since the whole waveform was last asked for
  // The take's lane as shown.
  bool shownTakeOpen_ = false;
  std::uint64_t shownTakeRevision_ = 0;
  audio::Frames shownTakeLength_ = 0;
  std::vector<float> laneColumns_;
  QPixmap lane_;

  // While the accompaniment decodes its length grows on every read; the whole waveform is
  // redrawn at this pace (milliseconds) rather than 30 times a second.
  static constexpr int kGrowthInterval = 250;
};

}  // namespace media

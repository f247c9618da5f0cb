// The waveform overview of the accompaniment with the playhead. It doubles as a seek control:
// a click or a drag anywhere moves the player there. The waveform is drawn once per size,
// accompaniment and length into two images (played and ahead), so a moving playhead repaints
// only the columns it left and entered, and a face at rest repaints nothing.
#pragma once

#include <QElapsedTimer>
#include <QPixmap>
#include <QWidget>
#include <cstddef>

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
  // The column of the playhead at `position` on the shown length; 0 when nothing is shown.
  int playheadAt(audio::Frames position) const;
  void updateColumns(int from, int to);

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

  // While the accompaniment decodes its length grows on every read; the whole waveform is
  // redrawn at this pace (milliseconds) rather than 30 times a second.
  static constexpr int kGrowthInterval = 250;
};

}  // namespace media

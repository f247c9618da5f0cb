// The waveform overview of the accompaniment with the playhead. It doubles as a seek control:
// a click or a drag anywhere moves the player there.
#pragma once

#include <QWidget>

namespace media {

class MediaPlayer;

class WaveformView final : public QWidget {
  Q_OBJECT

 public:
  // UI thread. Draws `player`'s accompaniment, which must outlive the view.
  explicit WaveformView(MediaPlayer& player, QWidget* parent = nullptr);

  QSize sizeHint() const override { return {361, 120}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  void seekTo(double x);

  MediaPlayer& player_;
};

}  // namespace media

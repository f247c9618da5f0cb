// The player's face: the waveform overview (with the take's lane under it while a take is
// open), the input level meter with the clip warning, a seek slider, play, pause and stop, the
// voice toggle (the face's own play mixes the take in while it is down), the time heard against
// the length, and a status line: what the device says about the sound server, else why the take
// is not safe against a crash, else the player's own state, the reason whole on its first line
// and the address, elided in the middle to fit, on its second, with the whole text as its
// tooltip. It reads the player 25 times a second while something moves (while only the
// accompaniment plays, as often as the playhead moves a pixel, and at least 10 times; once a
// second at rest), and draws again only what changed.
#pragma once

#include <QTimer>
#include <QWidget>
#include <string>

#include "audio/frames.h"

class QLabel;
class QPushButton;
class QSlider;

namespace media {

class LatencyCalibrationWidget;
class LevelMeter;
class MediaPlayer;
class WaveformView;

// "01:23.456": minutes, seconds and milliseconds of a frame count.
QString formatTime(audio::Frames frames);

class PlayerWidget final : public QWidget {
  Q_OBJECT

 public:
  // UI thread. `player` must outlive the widget (it owns it).
  explicit PlayerWidget(MediaPlayer& player, QWidget* parent = nullptr);

  QSize sizeHint() const override { return {361, 217}; }

  // UI thread. Whether the user may operate the controls; greyed and deaf to the user if not.
  void setControlsEnabled(bool enabled);
  // UI thread. Reads the player again (the timer calls it).
  void refresh();
  // UI thread. Reads the take's input level alone (its own timer calls it while a take is open).
  void showLevel();
  // The clip warning for `clips` clips of the take; empty for none.
  static QString clipWarning(int clips);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // What the status line says: a reason or state, and the address it is about (either empty).
  struct Status {
    QString reason;
    QString address;
  };
  Status status() const;
  void showStatus();
  // UI thread. The interval between reads while playing an accompaniment of `length` frames.
  int playingInterval(audio::Frames length) const;
  // Sizes the time label for texts shaped like `time`.
  void fitTimeLabel(const QString& time);

  MediaPlayer& player_;
  WaveformView* waveform_;
  QSlider* slider_;
  QPushButton* playButton_;
  QPushButton* pauseButton_;
  QPushButton* stopButton_;
  QPushButton* voiceButton_;
  LevelMeter* levelMeter_;
  LatencyCalibrationWidget* calibration_;
  QLabel* clipLabel_;
  QLabel* timeLabel_;
  QLabel* statusLabel_;
  QTimer timer_;
  // While a take is open, the level meter alone is read at the quick pace (showLevel).
  QTimer meterTimer_;
  audio::Frames shownPosition_ = -1;
  audio::Frames shownLength_ = -1;
  // What the status line shows, and the width its address was elided to.
  Status shownStatus_;
  int shownStatusWidth_ = -1;

  // How often the face reads the player, in milliseconds: while the position or the status
  // moves, and at rest. 25 a second is as seldom as a playhead that moves a pixel or more on
  // each read still glides rather than steps; and each read while playing draws the time
  // anew, which is most of what the face costs while playing. While playing, a read comes as
  // often as the playhead moves a pixel (playingInterval), at most every kPlayingInterval.
  static constexpr int kMovingInterval = 40;
  static constexpr int kPlayingInterval = 100;
  static constexpr int kRestingInterval = 1000;
};

}  // namespace media

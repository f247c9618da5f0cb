// The input level meter on the player's face: a bar on a dBFS scale (kFloorDb to 0) showing the
// peak of the latest 50 ms of input, with a mark that holds the highest peak for kHoldMs. It
// shows nothing while no input is live (no take open, or no stream). It paints only when what
// it shows moved by a pixel.
#pragma once

#include <QElapsedTimer>
#include <QWidget>

namespace media {

class LevelMeter final : public QWidget {
  Q_OBJECT

 public:
  static constexpr double kFloorDb = -60.0;
  static constexpr int kHoldMs = 1500;

  explicit LevelMeter(QWidget* parent = nullptr);

  QSize sizeHint() const override { return {200, 12}; }
  QSize minimumSizeHint() const override { return {60, 10}; }

  // UI thread. The level now: `live` false shows nothing; `peak` of full scale.
  void setLevel(bool live, float peak);

  // What it shows, in dBFS (kFloorDb and below for nothing): the peak, and the held peak.
  double shownDb() const { return live_ ? peakDb_ : kFloorDb; }
  double heldDb() const { return live_ ? holdDb_ : kFloorDb; }
  bool live() const { return live_; }

  // dBFS of a magnitude (0..1), kFloorDb at or below it.
  static double toDb(float peak);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // The x of a level on the bar.
  int xOf(double db) const;

  bool live_ = false;
  double peakDb_ = kFloorDb;
  double holdDb_ = kFloorDb;
  QElapsedTimer sinceHold_;
  int shownBar_ = -1;
  int shownHold_ = -1;
};

}  // namespace media

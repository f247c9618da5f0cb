#include "media/player/player_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTest>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "media/player/device_notice_text.h"
#include "media/player/level_meter.h"
#include "media/player/media_player.h"
#include "media/player/waveform_view.h"
#include "tests/media/player/fake_take_view.h"
#include "tests/media/player/gated_device.h"
#include "tests/media/player/player_fixture.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wait_until.h"
#include "tests/support/wav_file.h"

namespace media {
namespace {

using audio::Frames;

constexpr Frames kLength = 96000 + 17;

// What a loaded machine may need, in real time, to decode the two seconds decoded here.
constexpr std::chrono::seconds kDecodeLimit{20};

// Waits until the decoder thread has finished what the player loaded.
bool waitUntilDecoded(const MediaPlayer& player) {
  return test_support::waitUntil([&] { return player.audio()->finished(); }, kDecodeLimit);
}

void sendMouse(QWidget* widget, QEvent::Type type, QPoint at, Qt::MouseButtons held) {
  QMouseEvent event(type, QPointF(at), QPointF(widget->mapToGlobal(at)),
                    type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                    Qt::NoModifier);
  QApplication::sendEvent(widget, &event);
}

// Presses at `from`, moves in steps to `to` with the button held, and lets go.
void drag(QWidget* widget, QPoint from, QPoint to) {
  sendMouse(widget, QEvent::MouseButtonPress, from, Qt::LeftButton);
  for (int step = 1; step <= 8; ++step) {
    sendMouse(widget, QEvent::MouseMove, from + (to - from) * step / 8, Qt::LeftButton);
  }
  sendMouse(widget, QEvent::MouseButtonRelease, to, Qt::NoButton);
}

QPoint sliderHandle(QSlider* slider) {
  QStyleOptionSlider option;
  option.initFrom(slider);
  option.orientation = slider->orientation();
  option.minimum = slider->minimum();
  option.maximum = slider->maximum();
  option.sliderPosition = slider->sliderPosition();
  option.sliderValue = slider->value();
  option.subControls = QStyle::SC_SliderGroove | QStyle::SC_SliderHandle;
  return slider->style()
      ->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider)
      .center();
}

// The paint events of a face and of every control in it, and the parts of the waveform they
// covered.
class PaintLog final : public QObject {
 public:
  explicit PaintLog(QWidget* face) : face_(face) {
    QApplication::instance()->installEventFilter(this);
  }
  ~PaintLog() override { QApplication::instance()->removeEventFilter(this); }
  PaintLog(const PaintLog&) = delete;
  PaintLog& operator=(const PaintLog&) = delete;

  void clear() {
    painted.clear();
    waveformRects.clear();
  }
  // While false, paint events are let through unlogged (a test's own grab or render).
  bool logging = true;
  QStringList painted;  // the object names of what was painted, in order
  std::vector<QRect> waveformRects;

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (!logging || event->type() != QEvent::Paint) return false;
    auto* widget = qobject_cast<QWidget*>(object);
    if (widget == nullptr || (widget != face_ && !face_->isAncestorOf(widget))) return false;
    painted.append(widget->objectName().isEmpty() ? widget->metaObject()->className()
                                                  : widget->objectName());
    if (widget->objectName() == "waveform")
      waveformRects.push_back(static_cast<QPaintEvent*>(event)->rect());
    return false;
  }

 private:
  QWidget* face_;
};

// Counts the layout requests a widget gets: each one lays out all it holds again.
class LayoutRequestCounter final : public QObject {
 public:
  LayoutRequestCounter(QWidget* widget, int& count) : count_(count) {
    widget->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++count_;
    return false;
  }

 private:
  int& count_;
};

class PlayerWidgetTest : public ::testing::Test {
 protected:
  PlayerWidgetTest() : device_({.blockFrames = 256, .outputDelay = 1000}) {
    file_ = (dir_.path() / "accompaniment.wav").string();
    testing::writeSignatureWav(file_, kLength);
    player_ = std::make_unique<MediaPlayer>(device_);
    player_->settings().setAutoStart(false);
    widget_ = player_->widget();
    widget_->resize(361, 217);
    widget_->show();
  }

  void load() {
    player_->setURL(file_);
    ASSERT_TRUE(waitUntilDecoded(*player_));
    ASSERT_EQ(player_->audio()->available(), kLength);
    refresh();
  }
  void refresh() { static_cast<PlayerWidget*>(widget_)->refresh(); }
  template <typename T>
  T* control(const char* name) {
    T* found = widget_->findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
  }

  test_support::TemporaryFolder dir_;
  std::string file_;
  testing::GatedDevice device_;
  std::unique_ptr<MediaPlayer> player_;
  QWidget* widget_ = nullptr;
};

// What the user does to one control, from a player resting on half a second (paused) or
// playing from there.
struct Gesture {
  const char* name;
  bool playing;
  std::function<void(PlayerWidgetTest&, QWidget*)> act;
  // With the controls enabled: the frame the player then reports, and whether it plays.
  Frames enabledFrame;
  bool enabledPlaying;
};

void PrintTo(const Gesture& g, std::ostream* out) {
  *out << g.name << (g.playing ? " while playing" : " while paused");
}

class PlayerWidgetGestures : public PlayerWidgetTest,
                             public ::testing::WithParamInterface<Gesture> {};

const Gesture kGestures[] = {
    {"playButton", false, [](auto&, QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }, 24000,
     true},
    {"pauseButton", true, [](auto&, QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }, 24000,
     false},
    {"stopButton", true, [](auto&, QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }, 0, false},
    {"seekSlider", false,
     [](auto&, QWidget* w) {
       auto* slider = static_cast<QSlider*>(w);
       drag(slider, sliderHandle(slider), QPoint(slider->width() + 50, sliderHandle(slider).y()));
     },
     96000, false},
    {"seekSlider", false, [](auto&, QWidget* w) { QTest::keyClick(w, Qt::Key_Home); }, 0, false},
    {"waveform", false,
     [](auto&, QWidget* w) { drag(w, QPoint(w->width() - 2, 10), QPoint(1, w->height() / 2)); }, 0,
     false},
    {"waveform", true,
     [](auto&, QWidget* w) { drag(w, QPoint(1, 10), QPoint(w->width() + 30, w->height() / 2)); },
     96000, true},
};

TEST_P(PlayerWidgetGestures, IgnoredWhileLockedAndObeyedWhileUnlocked) {
  const Gesture& g = GetParam();
  load();
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "enabled" : "locked");
    player_->controls().stop();
    player_->controls().setCurrentPosition(0.5);
    if (g.playing) player_->controls().play();
    player_->setEnabled(enabled);
    refresh();
    QWidget* target = control<QWidget>(g.name);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->isEnabled(), enabled);  // greyed when locked

    g.act(*this, target);
    QApplication::processEvents();
    if (enabled) {
      EXPECT_EQ(player_->positionFrames(), g.enabledFrame);
      EXPECT_EQ(player_->playing(), g.enabledPlaying);
    } else {
      EXPECT_EQ(player_->positionFrames(), 24000);
      EXPECT_EQ(player_->playing(), g.playing);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachControl, PlayerWidgetGestures, ::testing::ValuesIn(kGestures),
                         [](const auto& info) {
                           return std::string(info.param.name) + std::to_string(info.index);
                         });

TEST_F(PlayerWidgetTest, EveryControlIsLockedAtFirstAndTheProgramStillDrivesThePlayer) {
  load();
  for (const char* name : {"playButton", "pauseButton", "stopButton", "seekSlider", "waveform"}) {
    QWidget* c = control<QWidget>(name);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->isEnabled()) << name;
  }
  player_->controls().setCurrentPosition(1.5);
  refresh();
  EXPECT_EQ(control<QSlider>("seekSlider")->value(), 1500);
  EXPECT_EQ(control<QLabel>("timeLabel")->text(), "00:01.500 / 00:02.000");
}

TEST_F(PlayerWidgetTest, ADragAcrossTheSliderMovesThePositionLive) {
  load();
  player_->setEnabled(true);
  auto* slider = control<QSlider>("seekSlider");
  const QPoint start = sliderHandle(slider);
  sendMouse(slider, QEvent::MouseButtonPress, start, Qt::LeftButton);
  std::vector<Frames> seen;
  for (int x = start.x(); x < slider->width() / 2; x += 10) {
    sendMouse(slider, QEvent::MouseMove, QPoint(x, start.y()), Qt::LeftButton);
    // While the button is still down the player is already there, on the slider's millisecond.
    seen.push_back(player_->positionFrames());
    EXPECT_EQ(player_->positionFrames(), Frames{slider->value()} * 48);
  }
  sendMouse(slider, QEvent::MouseButtonRelease, QPoint(slider->width() / 2, start.y()),
            Qt::NoButton);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_GT(seen.back(), seen.front());
  EXPECT_GT(player_->positionFrames(), kLength / 4);
}

// The status line: the state or the reason whole on its first line, the address on the second
// (a file:// address decoded), the whole text as its tooltip.
TEST_F(PlayerWidgetTest, TheStatusLineTellsOpeningWaitingForDataAndErrorsWithTheAddress) {
  auto* status = control<QLabel>("statusLabel");
  EXPECT_EQ(status->text(), "未打开伴奏");

  // A named pipe holds the decoder in its opening until the test writes the file into it.
  const auto pipePath = dir_.path() / "管道.wav";
  const QString pipeShown = QString::fromStdString(pipePath.string());
  testing::PipeFeeder pipe(pipePath, file_);
  player_->setURL("file://" + pipePath.string());
  refresh();
  EXPECT_EQ(status->text(), "正在打开…\n" + pipeShown);
  // Start pressed while it opens: the time line runs, and the face says why nothing is heard.
  player_->controls().play();
  ASSERT_TRUE(device_.run(20 * 256));
  refresh();
  EXPECT_EQ(status->text(), "伴奏的数据还没到，先放静音，时间照走……\n" + pipeShown);
  pipe.feed();
  pipe.close();
  ASSERT_TRUE(waitUntilDecoded(*player_));
  refresh();
  EXPECT_EQ(player_->audio()->available(), kLength);
  EXPECT_EQ(status->text(), pipeShown);
  EXPECT_EQ(status->toolTip(), pipeShown);

  const auto missing = dir_.path() / "没有.wav";
  player_->setURL("'" + missing.string() + "'");
  ASSERT_TRUE(waitUntilDecoded(*player_));
  refresh();
  const QString reason = QString::fromStdString(player_->audio()->error());
  EXPECT_EQ(reason, "无法打开伴奏：找不到这个文件（No such file or directory）");
  EXPECT_EQ(status->text(), reason + "\n" + QString::fromStdString(missing.string()));
}

// However long the path, the reason stays whole and so do both ends of the path; the tooltip
// has all of it.
TEST_F(PlayerWidgetTest, ALongPathIsElidedInTheMiddleAndTheReasonStaysWhole) {
  std::string folder = dir_.path().string();
  for (int level = 0; level < 12; ++level)
    folder += "/一个很长很长的文件夹名字" + std::to_string(level);
  const std::string path = folder + "/最后的伴奏.mp3";
  player_->setURL(path);
  ASSERT_TRUE(waitUntilDecoded(*player_));
  refresh();
  auto* status = control<QLabel>("statusLabel");
  const QString reason = QString::fromStdString(player_->audio()->error());
  const QStringList lines = status->text().split('\n');
  ASSERT_EQ(lines.size(), 2);
  EXPECT_EQ(lines[0], reason);
  EXPECT_TRUE(lines[1].contains(QChar(0x2026))) << lines[1].toStdString();
  EXPECT_TRUE(lines[1].endsWith("伴奏.mp3")) << lines[1].toStdString();
  EXPECT_TRUE(lines[1].startsWith(QString::fromStdString(dir_.path().string()).left(4)));
  EXPECT_LE(status->fontMetrics().horizontalAdvance(lines[1]), status->contentsRect().width());
  EXPECT_EQ(status->toolTip(), reason + "\n" + QString::fromStdString(path));
}

// What the device says about the sound server takes the status line while it lasts, picked up
// by the face's own timer, in plain Chinese with full-width punctuation; the player's own line
// returns after.
TEST_F(PlayerWidgetTest, TheStatusLineSaysWhatTheDeviceSaysWhileItLasts) {
  load();
  auto* status = control<QLabel>("statusLabel");
  const QString own = status->text();
  ASSERT_FALSE(own.isEmpty());
  QStringList shown;
  for (const auto notice : {audio::DeviceNotice::kConnecting, audio::DeviceNotice::kNoServer,
                            audio::DeviceNotice::kLost, audio::DeviceNotice::kNotAnswering,
                            audio::DeviceNotice::kAlignmentUnsure}) {
    const QString text = deviceNoticeText(notice);
    SCOPED_TRACE(text.toStdString());
    EXPECT_FALSE(text.isEmpty());
    EXPECT_FALSE(shown.contains(text));
    EXPECT_FALSE(text.contains(QRegularExpression("[,.;:!?()]"))) << "half-width punctuation";
    shown.append(text);
    device_.setNotice(notice);
    EXPECT_TRUE(QTest::qWaitFor([&] { return status->text() == text; }, 2000));
  }
  device_.setNotice(audio::DeviceNotice::kNone);
  EXPECT_TRUE(QTest::qWaitFor([&] { return status->text() == own; }, 2000));
}

// While a take is being recorded but no stream runs (no server yet, or one being reached),
// the window's label says it records; the face says that nothing reaches the take yet. Once
// the take halts, the plain notice returns.
TEST_F(PlayerWidgetTest, WhileNoStreamRunsTheFaceSaysTheTakeIsNotRecordingYet) {
  load();
  testing::FakeTakeView take;
  player_->setTakeView(&take);
  auto* status = control<QLabel>("statusLabel");
  take.open = true;
  take.recording = true;
  for (const auto notice : {audio::DeviceNotice::kConnecting, audio::DeviceNotice::kNoServer}) {
    SCOPED_TRACE(deviceNoticeText(notice).toStdString());
    device_.setNotice(notice);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return status->text() == recordingNoticeText(notice); }, 2000));
    EXPECT_TRUE(status->text().contains("还没有在录音"));
    EXPECT_FALSE(status->text().contains(QRegularExpression("[,.;:!?()]")));
  }
  take.recording = false;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return status->text() == deviceNoticeText(audio::DeviceNotice::kNoServer); }, 2000));
  // Recording on a running device: nothing to add.
  take.recording = true;
  device_.setNotice(audio::DeviceNotice::kNone);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !status->text().contains("录音"); }, 2000));
  player_->setTakeView(nullptr);
}

// A face at rest costs no drawing: once paused or stopped, neither the waveform nor any other
// control is painted again, however many times the face's timer reads the player.
TEST_F(PlayerWidgetTest, NothingIsRepaintedWhilePausedOrStopped) {
  load();
  player_->setEnabled(true);
  PaintLog log(widget_);
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "paused");
    player_->controls().setCurrentPosition(0.5);
    player_->controls().play();
    log.clear();
    ASSERT_TRUE(device_.run(9600));
    QTest::qWait(100);
    // The log does see the face: a playhead that moves is painted.
    EXPECT_TRUE(log.painted.contains("waveform")) << log.painted.join(' ').toStdString();
    stop ? player_->controls().stop() : player_->controls().pause();
    QTest::qWait(100);  // the resting state is drawn once
    log.clear();
    // More than two of the face's resting reads, a second apart.
    QTest::qWait(2300);
    EXPECT_TRUE(log.painted.isEmpty()) << log.painted.join(' ').toStdString();
  }
}

// While playing, a tick repaints only the band of columns the playhead crossed, and those bands
// add up to what a whole repaint draws.
TEST_F(PlayerWidgetTest, APlayingTickRepaintsOnlyThePlayheadsColumns) {
  load();
  player_->setEnabled(true);
  auto* waveform = control<QWidget>("waveform");
  QTest::qWait(50);
  PaintLog log(widget_);
  log.logging = false;
  QPixmap composed = waveform->grab();
  player_->controls().play();
  int bands = 0;
  // 50 ms a step: about 9 of the waveform's columns at this length and width.
  for (int step = 0; step < 30; ++step) {
    ASSERT_TRUE(device_.run(2400));
    log.waveformRects.clear();
    log.logging = true;
    refresh();
    QTest::qWait(5);
    log.logging = false;
    for (const QRect& band : log.waveformRects) {
      ++bands;
      EXPECT_LE(band.width(), 16) << "step " << step;
      EXPECT_EQ(band.height(), waveform->height());
      waveform->render(&composed, band.topLeft(), QRegion(band));
    }
  }
  EXPECT_GE(bands, 20);
  EXPECT_EQ(composed.toImage(), waveform->grab().toImage());
}

// While playing, the time's text is new on every tick; it is drawn whole, and nothing is laid
// out again for it.
TEST_F(PlayerWidgetTest, ATickRedrawsTheTimeWithoutLayingOutTheFace) {
  load();
  player_->setEnabled(true);
  auto* time = control<QLabel>("timeLabel");
  QTest::qWait(50);
  int layouts = 0;
  const auto countLayouts = std::make_unique<LayoutRequestCounter>(widget_, layouts);
  PaintLog log(widget_);
  player_->controls().play();
  QStringList shown;
  for (int step = 0; step < 20; ++step) {
    ASSERT_TRUE(device_.run(2400));
    refresh();
    QTest::qWait(5);
    shown.append(time->text());
    EXPECT_GE(time->contentsRect().width(), time->fontMetrics().horizontalAdvance(time->text()))
        << time->text().toStdString();
  }
  shown.removeDuplicates();
  EXPECT_GE(shown.size(), 19);
  EXPECT_EQ(layouts, 0);
  EXPECT_GE(log.painted.count("timeLabel"), 19);
  // Drawn whole: ink from near the label's left edge to near its right, as wide as the text.
  log.logging = false;
  const QImage image = time->grab().toImage();
  const QColor background = time->palette().color(QPalette::Window);
  int first = -1;
  int last = -1;
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < image.height(); ++y) {
      if (image.pixelColor(x, y) == background) continue;
      if (first < 0) first = x;
      last = x;
      break;
    }
  }
  const int textWidth = time->fontMetrics().horizontalAdvance(time->text());
  EXPECT_GE(last, image.width() - 4);
  EXPECT_NEAR(last - first, textWidth, 4 + textWidth / 20) << time->text().toStdString();
}

// The waveform shows the accompaniment's peaks at their height: each column's line reaches from
// the middle as far, of half its height inside the frame, as the loudest sample of the stretch
// it covers. One second at half of full scale, then one at a quarter.
TEST_F(PlayerWidgetTest, TheWaveformReachesAsFarAsThePeaksOfWhatEachColumnCovers) {
  const std::string file = (dir_.path() / "两级.wav").string();
  std::vector<std::int16_t> samples;
  for (Frames f = 0; f < 2 * audio::kRate; ++f) {
    const int level = f < audio::kRate ? 16384 : 8192;
    const auto sample = static_cast<std::int16_t>(f % 2 == 0 ? level : -level);
    samples.insert(samples.end(), {sample, sample});
  }
  ASSERT_TRUE(test_support::writeWav(file, samples, 2));
  player_->setURL(file);
  ASSERT_TRUE(waitUntilDecoded(*player_));
  refresh();
  auto* waveform = control<QWidget>("waveform");
  const QImage image = waveform->grab().toImage();
  const QColor background = waveform->palette().color(QPalette::Base);
  // Half the extent of what is drawn in column x, inside the frame.
  const auto reach = [&](int x) {
    int top = -1;
    int bottom = -1;
    for (int y = 1; y < image.height() - 1; ++y) {
      if (image.pixelColor(x, y) == background) continue;
      if (top < 0) top = y;
      bottom = y;
    }
    return (bottom - top) / 2.0;
  };
  const double halfHeight = (waveform->height() - 4) / 2.0;
  ASSERT_GT(halfHeight, 20.0);  // tall enough that a wrong height shows
  const int width = waveform->width();
  for (const auto& [x, peak] : {std::pair{width / 4, 0.5}, std::pair{3 * width / 4, 0.25}}) {
    // A pixel's worth: the line ends on whole pixels.
    EXPECT_NEAR(reach(x), peak * halfHeight, 1.0) << "column " << x;
  }
}

// While a take is open, its lane under the accompaniment shows the take's own peaks column for
// column on the accompaniment's time axis: a line as far from the lane's middle as each column's
// peak, red where the voice reached full scale, nothing where it was never sung. When the take
// changes, only the columns that changed are painted again. The meter and the clip warning show
// what the view says, and all of it goes when the take is closed.
TEST_F(PlayerWidgetTest, TheTakesLaneMeterAndClipWarningShowWhatTheTakeViewSays) {
  load();
  testing::FakeTakeView take;
  take.open = true;
  const std::size_t count = (kLength + TakeView::kPeakFrames - 1) / TakeView::kPeakFrames;
  take.peaks.assign(count, 0.0f);
  for (std::size_t i = 0; i < count / 2; ++i) take.peaks[i] = 0.25f + 0.5f * (i % 7) / 7.0f;
  for (std::size_t i = 60; i < 64; ++i) take.peaks[i] = 1.0f;
  take.revision = 1;
  player_->setTakeView(&take);
  refresh();
  auto* waveform = control<WaveformView>("waveform");
  const QRect lane = waveform->laneRect();
  ASSERT_FALSE(lane.isEmpty());
  EXPECT_EQ(lane.bottom(), waveform->height() - 1);

  // The columns, as the accompaniment's: each the largest peak of the stretch it covers.
  const int width = waveform->width() - 2;
  const double perColumn = static_cast<double>(kLength) / TakeView::kPeakFrames / width;
  std::vector<float> expected(static_cast<std::size_t>(width));
  for (int c = 0; c < width; ++c) {
    const auto first = static_cast<std::size_t>(c * perColumn);
    const auto last = std::max(first + 1, static_cast<std::size_t>((c + 1) * perColumn));
    for (std::size_t i = first; i < std::min(last, count); ++i)
      expected[static_cast<std::size_t>(c)] =
          std::max(expected[static_cast<std::size_t>(c)], take.peaks[i]);
  }
  const QImage image = waveform->grab().toImage();
  EXPECT_EQ(waveform->laneColumns(), expected);
  const QColor background = waveform->palette().color(QPalette::Base);
  const double halfHeight = (lane.height() - 4) / 2.0;
  ASSERT_GT(halfHeight, 10.0);
  int red = 0;
  for (int c = 0; c < width; ++c) {
    SCOPED_TRACE(c);
    const int x = 1 + c;
    if (x > waveform->playheadAt(player_->positionFrames()) - 3 &&
        x < waveform->playheadAt(player_->positionFrames()) + 3)
      continue;  // under the playhead
    int top = -1;
    int bottom = -1;
    bool clipped = false;
    for (int y = lane.top() + 1; y < lane.bottom(); ++y) {
      const QColor pixel = image.pixelColor(x, y);
      if (pixel == background) continue;
      if (top < 0) top = y;
      bottom = y;
      clipped = clipped || pixel.red() > pixel.green() + 60;
    }
    const float peak = expected[static_cast<std::size_t>(c)];
    if (peak == 0.0f) {
      EXPECT_EQ(top, -1) << "drawn where nothing was sung";
      continue;
    }
    EXPECT_NEAR((bottom - top) / 2.0, std::max(1.0, peak * halfHeight), 1.0);
    EXPECT_EQ(clipped, peak >= WaveformView::kFullScaleMark);
    red += clipped ? 1 : 0;
  }
  EXPECT_GT(red, 0);

  // A retake changes a few peaks: only their columns are painted again.
  QApplication::processEvents();  // what the first look asked for is painted first
  PaintLog log(widget_);
  take.peaks[150] = 0.9f;
  ++take.revision;
  refresh();
  QApplication::processEvents();
  ASSERT_FALSE(log.waveformRects.empty());
  for (const QRect& painted : log.waveformRects) {
    EXPECT_LE(painted.width(), 3);
    EXPECT_GE(painted.top(), lane.top());
  }
  // Nothing changed: nothing painted.
  log.clear();
  refresh();
  QApplication::processEvents();
  EXPECT_TRUE(log.waveformRects.empty());

  // The meter at -6 dBFS, with the clips counted.
  take.level = {.live = true, .peak = 0.5f};
  take.clips = 2;
  refresh();
  auto* meter = control<LevelMeter>("levelMeter");
  EXPECT_TRUE(meter->live());
  EXPECT_NEAR(meter->shownDb(), -6.02, 0.01);
  EXPECT_NEAR(meter->heldDb(), -6.02, 0.01);
  take.level.peak = 0.1f;
  refresh();
  EXPECT_NEAR(meter->shownDb(), -20.0, 0.01);
  EXPECT_NEAR(meter->heldDb(), -6.02, 0.01);  // held a while
  EXPECT_EQ(control<QLabel>("clipLabel")->text(), QString("声音太大，录音失真了 2 次"));

  take.open = false;
  take.level = {};
  take.clips = 0;
  refresh();
  EXPECT_TRUE(waveform->laneRect().isEmpty());
  EXPECT_FALSE(meter->live());
  EXPECT_EQ(control<QLabel>("clipLabel")->text(), QString());
  player_->setTakeView(nullptr);
}

// The window owns the face once it has set its parent, and may delete it first. The player then
// shows itself on no face (with an accompaniment loaded, so that every call below reaches for
// it) and goes on without one.
TEST_F(PlayerWidgetTest, TheWindowMayDeleteTheFaceBeforeThePlayer) {
  load();
  auto* window = new QWidget;
  widget_->setParent(window);
  delete window;  // takes the face with it
  player_->setEnabled(true);
  player_->controls().setCurrentPosition(0.5);
  player_->controls().play();
  EXPECT_TRUE(player_->playing());
  EXPECT_EQ(player_->positionFrames(), 24000);
  player_.reset();  // must not delete it a second time
}

}  // namespace
}  // namespace media

// A whole take on the real sound server (PipeWire or PulseAudio, whichever the device reaches),
// driven by mouse clicks on the window's buttons, with the boxes answered by the test. The server's
// null sink loops what is played back to its monitor, which is the default source, so the take
// should hold the accompaniment's clicks exactly where the accompaniment has them, through a pause
// and a line retake.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/event_loop_instant.h"
#include "app/main_window.h"
#include "audio/sound_server_device.h"
#include "audio/ui_instant_device.h"
#include "media/player/media_player.h"
#include "media/recorder/wave_recorder.h"
#include "tests/app/fakes.h"
#include "tests/app/wav_file.h"

namespace {

using audio::Frames;

constexpr Frames kClickSpacing = audio::kRate / 4;
constexpr Frames kFirstClick = audio::kRate / 20;
constexpr std::int16_t kClickPeak = 24000;

// A click every quarter second: a short burst whose first frame is its loudest.
std::vector<std::int16_t> clickTrack(Frames frames) {
  std::vector<std::int16_t> stereo(static_cast<size_t>(frames * 2), 0);
  for (Frames click = kFirstClick; click + 3 < frames; click += kClickSpacing) {
    const std::int16_t burst[] = {kClickPeak, -12000, 6000};
    for (Frames i = 0; i < 3; ++i) {
      stereo[2 * (click + i)] = burst[i];
      stereo[2 * (click + i) + 1] = burst[i];
    }
  }
  return stereo;
}

bool serverRequired() { return std::getenv("BELMIRRA_REQUIRE_PULSE") != nullptr; }

void clickOn(Form1& form, const char* name) {
  auto* button = form.findChild<QPushButton*>(name);
  ASSERT_NE(button, nullptr) << name;
  ASSERT_TRUE(button->isEnabled()) << name;
  QTest::mouseClick(button, Qt::LeftButton);
}

TEST(RealServerTakeFlow, ClicksLandWhereTheAccompanimentHasThemThroughAPauseAndARetake) {
  // As the program builds it: nothing is reached until the first click wants the streams.
  audio::SoundServerDevice sound("Belmirra tests");
  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const std::vector<std::int16_t> accompaniment = clickTrack(12 * audio::kRate);
  const std::string accompanimentPath = folder.filePath("clicks.wav").toStdString();
  ASSERT_TRUE(writeWav(accompanimentPath, accompaniment, 2));
  const QString takePath = folder.filePath("take.wav");

  CallLog log;
  FakeDialogs dialogs(log);
  // As the program runs it: each click's handler at one instant of the clock.
  audio::UiInstantDevice device(sound);
  EventLoopInstant eventLoopInstant(device);
  auto player = std::make_unique<media::MediaPlayer>(device);
  auto recorder = std::make_unique<media::WaveRecorder>(device);
  media::MediaPlayer& playerRef = *player;
  const media::WaveRecorder& recorderRef = *recorder;
  Form1 form(std::move(player), std::move(recorder), dialogs);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));

  dialogs.inputAnswers = {QString::fromStdString(accompanimentPath), takePath};
  clickOn(form, "Command3");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return playerRef.audio() != nullptr && playerRef.audio()->finished(); }, 10000));

  clickOn(form, "Command1");
  if (!sound.waitUntilRunning(std::chrono::seconds(10))) {
    if (serverRequired()) FAIL() << "no sound server: " << sound.status();
    GTEST_SKIP() << "no sound server: " << sound.status();
  }
  const std::string backend = sound.status();
  // A server whose timing the device cannot trust (PipeWire through its PulseAudio layer) is
  // measured all the same, but held to its word only in that the singer is told.
  const bool assured = sound.notice() != audio::DeviceNotice::kAlignmentUnsure;
  QTest::qWait(1500);
  clickOn(form, "Command6");  // pause
  QTest::qWait(400);
  clickOn(form, "Command6");  // resume
  QTest::qWait(1300);
  clickOn(form, "Command5");  // begin a retake
  QTest::qWait(300);
  playerRef.controls().setCurrentPosition(form.savedPosition() - 1.1);  // drag back
  clickOn(form, "Command7");                                            // re-sing
  QTest::qWait(800);
  clickOn(form, "Command4");  // end
  QTest::qWait(300);
  clickOn(form, "Command6");  // resume
  QTest::qWait(1200);
  clickOn(form, "Command2");  // stop
  QTest::qWait(300);
  log.clear();
  clickOn(form, "Command8");  // save
  EXPECT_TRUE(log.empty()) << joined(log);

  const WavContents take = readWav(takePath.toStdString());
  ASSERT_EQ(take.channels, 1);
  const auto length = static_cast<Frames>(take.samples.size());
  ASSERT_GT(length, 3 * audio::kRate);

  // Each click is looked for within 50 ms of where the accompaniment has it.
  constexpr Frames kSearch = 50 * audio::kFramesPerMillisecond;
  Frames worst = 0;
  int clicks = 0;
  for (Frames click = kFirstClick; click + kSearch < length; click += kClickSpacing) {
    Frames found = -1;
    int loudest = 0;
    for (Frames i = std::max<Frames>(0, click - kSearch); i < click + kSearch; ++i) {
      if (take.samples[i] > loudest) {
        loudest = take.samples[i];
        found = i;
      }
    }
    EXPECT_GT(loudest, kClickPeak / 2) << "no click near " << click << " frames";
    if (found < 0) continue;
    worst = std::max(worst, std::abs(found - click));
    ++clicks;
  }
  std::printf(
      "take flow on %s%s: %d clicks located, worst error %lld frames (%.3f ms), resampling %s\n",
      backend.c_str(), assured ? "" : " (alignment not assured; the singer is told)", clicks,
      static_cast<long long>(worst), 1000.0 * static_cast<double>(worst) / audio::kRate,
      recorderRef.resampling() ? "on" : "off");
  if (assured) {
    EXPECT_LE(worst, audio::kFramesPerMillisecond);
  }
}

}  // namespace

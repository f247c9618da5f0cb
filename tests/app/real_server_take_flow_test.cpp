// A whole take on the real sound server (PipeWire or PulseAudio, whichever the device reaches),
// driven by mouse clicks on the window's buttons, with the boxes answered by the test. The server's
// null sink loops what is played back to its monitor, which is the default source, so the take
// should hold the accompaniment's clicks exactly where the accompaniment has them, through a pause
// and a line retake.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "audio/sound_server_device.h"
#include "media/player/device_notice_text.h"
#include "tests/app/click_track.h"
#include "tests/app/take_flow_on_real_server.h"
#include "tests/support/real_server.h"
#include "tests/support/wav_file.h"

namespace {

using audio::Frames;
using test_support::readWav;
using test_support::WavContents;
using namespace test_support::clicks;

// The window as the program builds it on the real server, with a folder for the accompaniment
// and the takes.
class RealServerTakeFlow : public TakeFlowOnRealServer {};

TEST_F(RealServerTakeFlow, ClicksLandWhereTheAccompanimentHasThemThroughAPauseAndARetake) {
  const media::WaveRecorder& recorderRef = window.recorder();
  ASSERT_NO_FATAL_FAILURE(openClickAccompaniment());
  const QString takePath = folder.filePath("take.wav");
  singWithPauseAndRetake(takePath);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string backend = sound.status();
  // A server whose timing the device cannot trust (PipeWire through its PulseAudio layer) is
  // measured all the same, but held to its word only in that the singer is told.
  const bool assured = this->assured();

  ClickErrors errors;
  ASSERT_NO_FATAL_FAILURE(findClicks(takePath, assured, errors));
  const Frames worst = errors.worst;
  const int clicks = errors.located;
  std::printf(
      "take flow on %s%s: %d clicks located, worst error %lld frames (%.3f ms), resampling %s\n",
      backend.c_str(), assured ? "" : " (alignment not assured; the singer is told)", clicks,
      static_cast<long long>(worst), 1000.0 * static_cast<double>(worst) / audio::kRate,
      recorderRef.resampling() ? "on" : "off");
  if (assured) {
    // None a millisecond off, beside a load too.
    EXPECT_EQ(errors.misplaced, 0)
        << "clicks more than a millisecond off; the worst " << worst << " frames";
  }
}

// The server is killed in the middle of a take and started again 2 s later: the face says the
// connection was lost while it is away, the take carries on aligned without the outage in it,
// and the next take records.
TEST_F(RealServerTakeFlow, AServerLostMidTakeIsShownAndTheTakeAndTheNextOneRecord) {
  const char* control = std::getenv("BELMIRRA_TEST_SERVER_CONTROL");
  if (control == nullptr) GTEST_SKIP() << "the harness cannot restart this server";
  const QString firstTake = folder.filePath("first.wav");
  const QString nextTake = folder.filePath("next.wav");
  ASSERT_NO_FATAL_FAILURE(openClickAccompaniment());
  auto* status = form.findChild<QLabel*>("statusLabel");
  ASSERT_NE(status, nullptr);

  dialogs.inputAnswers = {firstTake};
  const auto started = std::chrono::steady_clock::now();
  clickOn(form, "Command1");
  ASSERT_TRUE(sound.waitUntilRunning(test_support::kServerReachTimeout)) << sound.status();
  const bool assured = this->assured();
  QTest::qWait(1500);

  ASSERT_EQ(std::system((std::string(control) + " stop").c_str()), 0);
  const auto killed = std::chrono::steady_clock::now();
  const QString lost = media::deviceNoticeText(audio::DeviceNotice::kLost);
  EXPECT_TRUE(QTest::qWaitFor([&] { return status->text() == lost; }, 3000))
      << status->text().toStdString();
  QTest::qWait(2000);
  const auto restarting = std::chrono::steady_clock::now();
  ASSERT_EQ(std::system((std::string(control) + " start").c_str()), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return sound.running(); }, 10000)) << sound.status();
  EXPECT_TRUE(QTest::qWaitFor([&] { return status->text() != lost; }, 3000));
  QTest::qWait(1500);
  // Read just before the stop, which takes the player back to the start.
  const audio::Frames playedTo = playerRef.positionFrames();
  clickOn(form, "Command2");  // stop
  const auto stopped = std::chrono::steady_clock::now();
  log.clear();
  clickOn(form, "Command8");  // save
  EXPECT_TRUE(log.empty()) << joined(log);

  const WavContents take = readWav(firstTake.toStdString());
  const auto length = static_cast<audio::Frames>(take.samples.size());
  // The take runs as far as the accompaniment was heard, and the outage is in neither: at most
  // the time the server was running (a session opening takes part of that), and at least the
  // two waits of a second and a half the test made while it ran, less what each session takes
  // to be heard (the clock stands still until then; about a tenth of a second at the most).
  const auto inFrames = [](std::chrono::steady_clock::duration d) {
    return static_cast<audio::Frames>(std::chrono::duration<double>(d).count() * audio::kRate);
  };
  // The position is read outside a handler, on the instant of the event loop's last turn, which
  // may be some tens of milliseconds before the stop's: far less than the outage.
  EXPECT_NEAR(static_cast<double>(length), static_cast<double>(playedTo),
              static_cast<double>(100 * audio::kFramesPerMillisecond));
  EXPECT_LE(length, inFrames((killed - started) + (stopped - restarting)));
  EXPECT_GE(length, 2.8 * audio::kRate);
  const ClickErrors errors = clickErrors(take.samples, assured);
  std::printf("take through a restart on %s: %d clicks located, worst error %lld frames\n",
              sound.status().c_str(), errors.located, static_cast<long long>(errors.worst));
  if (assured) {
    EXPECT_LE(errors.worst, audio::kFramesPerMillisecond);
  }

  // The next take records as any take does.
  dialogs.inputAnswers = {nextTake};
  clickOn(form, "Command1");
  QTest::qWait(1500);
  clickOn(form, "Command2");
  clickOn(form, "Command8");
  const WavContents next = readWav(nextTake.toStdString());
  EXPECT_GT(static_cast<Frames>(next.samples.size()), audio::kRate);
  if (assured) {
    EXPECT_GT(clickErrors(next.samples, assured).located, 3);
  }
}

}  // namespace

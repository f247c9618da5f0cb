// The window on the real sound server with an accompaniment of clicks, driven by mouse clicks
// on its buttons as a singer would, the boxes answered by the test: what the real-server take
// flow tests share. Each test names its own suite by deriving from TakeFlowOnRealServer.
#pragma once

#include <gtest/gtest.h>

#include <QPushButton>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <string>

#include "tests/app/click_track.h"
#include "tests/app/window_on_real_server.h"
#include "tests/support/real_server.h"
#include "tests/support/wav_file.h"

inline void clickOn(Form1& form, const char* name) {
  auto* button = form.findChild<QPushButton*>(name);
  ASSERT_NE(button, nullptr) << name;
  ASSERT_TRUE(button->isEnabled()) << name;
  QTest::mouseClick(button, Qt::LeftButton);
}

class TakeFlowOnRealServer : public testing::Test {
 protected:
  // Shows the window and opens 12 s of clicks (test_support::clicks) in the player, decoded
  // whole. Fails the test (fatally) where it cannot.
  void openClickAccompaniment() {
    ASSERT_TRUE(folder.isValid());
    const std::string path = folder.filePath("clicks.wav").toStdString();
    ASSERT_TRUE(
        test_support::writeWav(path, test_support::clicks::clickTrack(12 * audio::kRate), 2));
    ASSERT_TRUE(window.show());
    dialogs.inputAnswers = {QString::fromStdString(path)};
    clickOn(form, "Command3");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return playerRef.audio() != nullptr && playerRef.audio()->finished(); }, 10000));
  }

  // One take on the open accompaniment, saved to `takePath`: start, pause, resume, a line
  // retake (end it, drag back 1.1 s, sing it again, end), resume, stop, save. Fails the test
  // where the save says anything, fatally where a button is missing or greyed, and fails or
  // skips it where the server never ran (RUNNING_SERVER_OR_RETURN); the caller returns then
  // (HasFatalFailure, IsSkipped).
  void singWithPauseAndRetake(const QString& takePath) {
    dialogs.inputAnswers = {takePath};
    clickOn(form, "Command1");
    RUNNING_SERVER_OR_RETURN(sound);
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
  }

  // The clicks in the take saved at `takePath`, each looked for `lateBy` frames after where the
  // accompaniment has it (see clickErrors). Fails the test (fatally) unless the take is mono and
  // over 3 s long.
  void findClicks(const QString& takePath, bool everyClick, test_support::clicks::ClickErrors& out,
                  audio::Frames lateBy = 0) {
    const test_support::WavContents take = test_support::readWav(takePath.toStdString());
    ASSERT_EQ(take.channels, 1);
    ASSERT_GT(static_cast<audio::Frames>(take.samples.size()), 3 * audio::kRate);
    out = test_support::clicks::clickErrors(take.samples, everyClick, 0, lateBy);
  }

  // Whether the device promises alignment: not where it cannot trust the server's timing
  // (PipeWire through its PulseAudio layer), which the singer is told.
  bool assured() const { return sound.notice() != audio::DeviceNotice::kAlignmentUnsure; }

  WindowOnRealServer window;
  audio::SoundServerDevice& sound = window.sound;
  CallLog& log = window.log;
  FakeDialogs& dialogs = window.dialogs;
  Form1& form = window.form;
  media::MediaPlayer& playerRef = window.player();
  QTemporaryDir folder;
};

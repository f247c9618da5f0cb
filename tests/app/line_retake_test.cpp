// The line retake: begin, re-sing this line, end. Each click's calls in their order, its
// guards and messages, the two values the window keeps, and the rounding of start points.
#include <gtest/gtest.h>

#include <functional>

#include "tests/app/window_on_fakes.h"

namespace {

// Clicks the buttons of a window built on fakes and compares the text log of player, recorder and
// message calls with an expected list. Most cases are table rows: a setup brings the window into
// some state, one more click is logged, then captions and kept values are read back. Command5
// begins a retake, Command7 re-sings and Command4 ends it. They share the position saved at the
// begin, in seconds, which is both the limit for re-singing and the point the end returns to. The
// tests after the table follow longer click sequences.
const std::string kHowTo =
    "message: 现在，请调整音乐到你唱错的那句前面（直接拖动播放器滑块 只能拖向唱过了的部分）\r\n"
    "点击“开始修补”立刻跟着音乐唱，唱完那一句需要重唱的句子后，请点击“修改好了”";
const std::string kAlreadyCorrecting = "message: 正在修改呢，你必须点击“修改好了”来结束修改再说 ";
const std::string kNotCorrecting = "message: 你没有点“开始修改”";
const std::string kNotSungYet = "message: 这句你还没唱过呢！";
const std::string kPausedForYou =
    "message: 我们为了让您歇口气，帮您按下了暂停，如果您喘了口气要继续唱，请按“继续”";
const QString kPause = QStringLiteral("暂停 歇一下");
const QString kResume = QStringLiteral("继续 休息好了");
const QString kRecording = QStringLiteral("正在录音");
const QString kPaused = QStringLiteral("暂停中……");
const QString kCorrecting = QStringLiteral("修改流程中……");
const QString kResinging = QStringLiteral("你正在补唱以前的错误，别忘了唱完以后立即按下结束修改");

// The position is read before the pause, and the player is unlocked last, after the message that
// asks the singer to drag its slider.
const CallLog kBeginCalls = {"player.currentPosition?", "player.pause", "recorder.Command = Stop",
                             kHowTo, "player.enabled = true"};

// The first position read serves the guard, since a refused re-sing logs that read and then its
// message; the second supplies the start point. `from` is in milliseconds and must reach the
// recorder before Record. The lowercase "stop" differs from the "Stop" of begin and end, and the
// log keeps that spelling.
CallLog resingCalls(std::int32_t from) {
  return {"player.currentPosition?",   "recorder.Command = stop",
          "player.currentPosition?",   "recorder.From = " + std::to_string(from),
          "recorder.Command = Record", "player.play"};
}

// The same point appears twice in different units: the player gets the saved seconds unrounded,
// passed as the text the log prints, and the recorder gets whole milliseconds. For 12.3456 s that
// is "12.3456" and 12346.
CallLog endCalls(const std::string& savedPosition, std::int32_t from) {
  return {"player.currentPosition = " + savedPosition, "player.pause", "recorder.Command = Stop",
          "recorder.From = " + std::to_string(from),   kPausedForYou,  "player.enabled = false"};
}

// One click and what must hold after it: `calls` is the log of `button` alone, and the fields
// below it are the window's state once the click has returned.
struct RetakeCase {
  const char* name;
  std::function<void(WindowOnFakes&)> before;  // not logged
  const char* button;
  CallLog calls;
  QString label;
  QString pauseCaption;
  bool correcting;
  double savedPosition;
  bool playerEnabled;
};

// A take that has been recording for a while, the accompaniment heard at `seconds`.
void takeAt(WindowOnFakes& w, double seconds) {
  w.click("Command1");
  w.player->dragTo(seconds);
}

// The rows are handed out by reference, so the table is a static that outlives the call.
const std::vector<RetakeCase>& retakeCases() {
  static const std::vector<RetakeCase> cases = {
      {"begin while recording", [](WindowOnFakes& w) { takeAt(w, 12.3456); }, "Command5",
       kBeginCalls, kCorrecting, kPause, true, 12.3456, true},
      {"begin while paused keeps the pause caption",
       [](WindowOnFakes& w) {
         // Pausing before the begin turns the caption to "continue"; the begin must leave it so,
         // although it pauses the player itself.
         takeAt(w, 8.0);
         w.click("Command6");
       },
       "Command5", kBeginCalls, kCorrecting, kResume, true, 8.0, true},
      {"begin before any take is accepted at the player's position", [](WindowOnFakes&) {},
       "Command5", kBeginCalls, kCorrecting, kPause, true, 0.0, true},
      {"begin twice keeps the first saved position",
       [](WindowOnFakes& w) {
         // The second begin comes at 4.0 s. It may log only the refusal, without even reading the
         // position, and the saved point stays 10.0.
         takeAt(w, 10.0);
         w.click("Command5");
         w.player->dragTo(4.0);
       },
       "Command5",
       {kAlreadyCorrecting},
       kCorrecting,
       kPause,
       true,
       10.0,
       true},
      {"re-sing without a begin",
       [](WindowOnFakes& w) { takeAt(w, 5.0); },
       "Command7",
       {kNotCorrecting},
       kRecording,
       kPause,
       false,
       0.0,
       false},
      {"re-sing beyond the point reached is refused",
       [](WindowOnFakes& w) {
         // One millisecond past the saved 10.0 s is already too far. The next row shows that the
         // limit itself is allowed.
         takeAt(w, 10.0);
         w.click("Command5");
         w.player->dragTo(10.001);
       },
       "Command7",
       {"player.currentPosition?", kNotSungYet},
       kCorrecting,
       kPause,
       true,
       10.0,
       true},
      {"re-sing exactly at the point reached",
       [](WindowOnFakes& w) {
         takeAt(w, 10.0);
         w.click("Command5");
       },
       "Command7", resingCalls(10000), kResinging, kPause, true, 10.0, true},
      {"re-sing rounds 0.0625 s down to the even 62 ms",
       [](WindowOnFakes& w) {
         // 0.0625 s is exactly 62.5 ms, a tie with no binary rounding error. Rounding half up
         // would give 63; half to even gives 62.
         takeAt(w, 1.0);
         w.click("Command5");
         w.player->dragTo(0.0625);
       },
       "Command7", resingCalls(62), kResinging, kPause, true, 1.0, true},
      {"re-sing rounds 0.1875 s up to the even 188 ms",
       [](WindowOnFakes& w) {
         // The partner of the row above: 187.5 ms goes to the even 188, where truncation would
         // give 187. Only both rows together pin down half to even.
         takeAt(w, 1.0);
         w.click("Command5");
         w.player->dragTo(0.1875);
       },
       "Command7", resingCalls(188), kResinging, kPause, true, 1.0, true},
      {"re-sing rounds 12.3456 s to 12346 ms",
       [](WindowOnFakes& w) {
         takeAt(w, 20.0);
         w.click("Command5");
         w.player->dragTo(12.3456);
       },
       "Command7", resingCalls(12346), kResinging, kPause, true, 20.0, true},
      {"re-sing clamps a start point past the 32-bit range",
       [](WindowOnFakes& w) {
         // 3e6 s is 3,000,000,000 ms, more than a signed 32-bit start point can hold, so it stops
         // at 2147483647. The saved position in seconds is not clamped.
         takeAt(w, 3e6);
         w.click("Command5");
       },
       "Command7", resingCalls(2147483647), kResinging, kPause, true, 3e6, true},
      {"re-sing again while the first re-sung line records",
       [](WindowOnFakes& w) {
         // No new begin is needed for a second line, and the limit is still the 30.0 s saved at
         // the begin, not the 20.0 s where the first line started.
         takeAt(w, 30.0);
         w.click("Command5");
         w.player->dragTo(20.0);
         w.click("Command7");
         w.player->dragTo(25.5);
       },
       "Command7", resingCalls(25500), kResinging, kPause, true, 30.0, true},
      {"re-sing again after the line ran past the point reached is refused",
       [](WindowOnFakes& w) {
         // The line ran on to 31.0 s, past the saved 30.0 s. The label still reads as re-singing
         // because the refusal changes nothing on the window.
         takeAt(w, 30.0);
         w.click("Command5");
         w.player->dragTo(20.0);
         w.click("Command7");
         w.player->dragTo(31.0);
       },
       "Command7",
       {"player.currentPosition?", kNotSungYet},
       kResinging,
       kPause,
       true,
       30.0,
       true},
      {"end after a re-sung line goes back to the point reached, paused",
       [](WindowOnFakes& w) {
         // The end returns to the saved 0.1875 s, not to the 0.05 s of the re-sung line, and
         // rounds to 188 ms as a re-sing does.
         takeAt(w, 0.1875);
         w.click("Command5");
         w.player->dragTo(0.05);
         w.click("Command7");
       },
       "Command4", endCalls("0.1875", 188), kResinging, kResume, false, 0.1875, false},
      {"end right after begin",
       [](WindowOnFakes& w) {
         takeAt(w, 12.3456);
         w.click("Command5");
       },
       "Command4", endCalls("12.3456", 12346), kCorrecting, kResume, false, 12.3456, false},
      {"end with no retake begun goes to 0 and keeps the recording label",
       [](WindowOnFakes& w) { takeAt(w, 7.0); }, "Command4", endCalls("0", 0), kRecording, kResume,
       false, 0.0, false},
      {"end with no retake begun goes to the last retake's point",
       [](WindowOnFakes& w) {
         // The end clears the correcting flag but not the saved position, so a second end goes
         // back to 6.5 s again and ignores the 9.0 s the player has moved to.
         takeAt(w, 6.5);
         w.clickAll({"Command5", "Command4"});
         w.player->dragTo(9.0);
       },
       "Command4", endCalls("6.5", 6500), kCorrecting, kResume, false, 6.5, false},
  };
  return cases;
}

TEST(LineRetake, EachClickMakesItsCallsInOrderAndKeepsItsValues) {
  runClickTable(retakeCases(), [](const WindowOnFakes& w, const RetakeCase& c) {
    EXPECT_EQ(w.label(), c.label);
    EXPECT_EQ(w.pauseCaption(), c.pauseCaption);
    EXPECT_EQ(w.form->correcting(), c.correcting);
    // Compared exactly: the saved position is the player's own double, and rounding happens only
    // on the way to the recorder.
    EXPECT_EQ(w.form->savedPosition(), c.savedPosition);
    EXPECT_EQ(w.player->enabled(), c.playerEnabled);
  });
}

TEST(LineRetake, ARefusedReSingLeavesPlaybackAndRecordingAsTheyWere) {
  WindowOnFakes w;
  takeAt(w, 10.0);
  w.click("Command5");
  w.player->dragTo(11.0);
  w.click("Command7");
  EXPECT_FALSE(w.player->playing());
  // "Stop" is what the begin wrote. A re-sing that got past its guard would have replaced it with
  // "stop" and then "Record".
  EXPECT_EQ(w.recorder->Command(), "Stop");
}

TEST(LineRetake, ResumingAfterEndRecordsFromTheSavedPointWithThePlayerThere) {
  WindowOnFakes w;
  takeAt(w, 42.0);
  w.clickAll({"Command5"});
  w.player->dragTo(40.0);
  w.clickAll({"Command7", "Command4"});
  EXPECT_EQ(w.player->position(), 42.0);
  w.log.clear();
  w.click("Command6");
  // Neither a position nor a From is set on resuming, so the recording starts in the right place
  // only because the end had already set both.
  EXPECT_LOG(w.log, {"recorder.Command = Record", "player.play"});
  EXPECT_EQ(w.label(), kRecording);
  EXPECT_EQ(w.pauseCaption(), kPause);
}

TEST(LineRetake, StopDuringARetakeLeavesItInProgressIntoTheNextTake) {
  WindowOnFakes w;
  takeAt(w, 15.0);
  w.clickAll({"Command5", "Command2"});
  EXPECT_TRUE(w.form->correcting());
  EXPECT_TRUE(w.player->enabled());

  // The new take reaches only 3.0 s. A re-sing at 14.0 s can therefore be accepted only against
  // the 15.0 s kept from the earlier take.
  takeAt(w, 3.0);
  w.log.clear();
  w.click("Command5");
  EXPECT_LOG(w.log, {kAlreadyCorrecting});
  // The old point reached still bounds the re-sung line.
  w.player->dragTo(14.0);
  w.log.clear();
  w.click("Command7");
  EXPECT_LOG(w.log, resingCalls(14000));
}

TEST(LineRetake, PauseAndResumeDuringARetakeShowTheirLabels) {
  WindowOnFakes w;
  takeAt(w, 9.0);
  w.clickAll({"Command5", "Command6"});
  EXPECT_EQ(w.label(), kPaused);
  w.click("Command6");
  // After resuming, the label shows plain recording instead of the correcting text, while the
  // retake itself is still in progress.
  EXPECT_EQ(w.label(), kRecording);
  EXPECT_TRUE(w.form->correcting());
}

TEST(LineRetake, SaveDuringARetakeIsAccepted) {
  for (const char* last : {"Command5", "Command4"}) {
    SCOPED_TRACE(last);
    WindowOnFakes w;
    w.dialogs.inputAnswers = {"take.wav"};
    takeAt(w, 9.0);
    w.clickAll({"Command5"});
    // Converted to std::string because comparing two char pointers would compare addresses, not
    // text.
    if (std::string(last) == "Command4") w.click("Command4");
    w.log.clear();
    w.click("Command8");
    EXPECT_LOG(w.log, {"recorder.Command?", "recorder.Command = save"});
    EXPECT_EQ(w.recorder->saved, std::vector<std::string>{"take.wav"});
  }
}

}  // namespace

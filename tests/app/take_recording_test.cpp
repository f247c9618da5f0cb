// The handlers that choose the accompaniment, start, stop, pause or resume, and save: each
// click's calls in their order, its texts, and what it leaves in the controls.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "tests/app/window_on_fakes.h"

namespace {

// The texts below are entries of the call log: what kind of box opened, its prompt and, for an
// input box, " | " with the text it offers. The address box offers nothing, so this one ends at
// the bar.
const std::string kAskAddress = "input: 请输入  背景音乐（配音） 的地址 | ";
const std::string kAskFileName = "input: 请输入  您唱的录音要保存的文件名 | 我的歌.wav";
const std::string kNotFinished = "message: 还没有唱完呢，您必须按“停止播放 停止录音”";
const std::string kDropUnsaved = "question: 录音还没有保存，确定不要这段录音了吗？";
// Ends at the bar because the rows append the path just refused, which the box offers for editing.
const std::string kAskOther = "input: 录音没有保存。请输入另一个文件名： | ";
const std::string kNothingToSave =
    "message: "
    "录音里什么声音也没有，没有保存文件。请确认声音服务器在运行、话筒已接好，再重新录一次。";

// Takes the whole path, as the question shows it even where the singer typed a bare name.
std::string askReplace(const std::string& path) {
  return "question: 文件“" + path + "”已经存在，不是这次录音保存的。要用这次的录音替换它吗？";
}
const QString kPause = QStringLiteral("暂停 歇一下");
const QString kResume = QStringLiteral("继续 休息好了");
const QString kRecording = QStringLiteral("正在录音");
const QString kPaused = QStringLiteral("暂停中……");

// What a click leaves on the window. The pause caption is kept apart from the two enabled flags
// because it also decides what the next pause click does, and neither start nor stop resets it.
struct Controls {
  bool startEnabled;
  bool stopEnabled;
  QString pauseCaption;
  QString label;
};

// The three usual states. Rows whose caption has fallen out of step with the buttons spell out
// their own Controls instead.
const Controls kIdle{true, false, kPause, ""};
const Controls kTaking{false, true, kPause, kRecording};
const Controls kTakePaused{false, true, kResume, kPaused};

// One row of the click table: the state is built by `before`, then `button` is clicked once, and
// `calls` must be the whole log of that click, questions and property reads included.
struct ClickCase {
  const char* name;
  std::function<void(WindowOnFakes&)> before;  // everything up to the click, not logged
  const char* button;
  CallLog calls;
  Controls after;
};

// The table is built on the first call and kept for the life of the program, so the reference
// handed out stays valid. Rows without queued answers rely on the fake box answering an empty
// text, which is how a cancelled box looks to the window.
const std::vector<ClickCase>& clickCases() {
  static const std::vector<ClickCase> cases = {
      {"start",
       [](WindowOnFakes& w) { w.dialogs.inputAnswers = {"take.wav"}; },
       "Command1",
       {"recorder.Command = close", "recorder.Notify = false", "recorder.Wait = true",
        "recorder.Shareable = false", "recorder.DeviceType = WaveAudio", kAskFileName,
        "recorder.FileName = take.wav", "recorder.Command = Open", "player.play",
        "recorder.Command = Record"},
       kTaking},
      {"start with the file name cancelled goes on with an empty name",
       [](WindowOnFakes&) {},
       "Command1",
       {"recorder.Command = close", "recorder.Notify = false", "recorder.Wait = true",
        "recorder.Shareable = false", "recorder.DeviceType = WaveAudio", kAskFileName,
        "recorder.FileName = ", "recorder.Command = Open", "player.play",
        "recorder.Command = Record"},
       kTaking},
      {"start while the pause button offers to resume keeps that caption",
       [](WindowOnFakes& w) {
         // Start, pause, stop: the stop leaves the resume caption, and the start under test does
         // not put it back. The take therefore runs with the label saying so while the button
         // still offers to resume.
         w.clickAll({"Command1", "Command6", "Command2"});
       },
       "Command1",
       {"recorder.Command = close", "recorder.Notify = false", "recorder.Wait = true",
        "recorder.Shareable = false", "recorder.DeviceType = WaveAudio", kAskFileName,
        "recorder.FileName = ", "recorder.Command = Open", "player.play",
        "recorder.Command = Record"},
       {false, true, kResume, kRecording}},
      {"start while the open take holds unsaved audio asks; No sends nothing",
       [](WindowOnFakes& w) {
         // The unsaved flag is set by hand once the take is halted. The question must come before
         // the first recorder command, since "close" would already have let go of the old take; a
         // No thus leaves a log of one entry.
         w.clickAll({"Command1", "Command2"});
         w.recorder->setUnsavedAudio(true);
         w.dialogs.questionAnswers = {false};
       },
       "Command1",
       {kDropUnsaved},
       kIdle},
      {"start while the open take holds unsaved audio asks; Yes starts the new take",
       [](WindowOnFakes& w) {
         w.clickAll({"Command1", "Command2"});
         w.recorder->setUnsavedAudio(true);
         w.dialogs.questionAnswers = {true};
         // Queued after the set-up clicks on purpose: the first start has already run with an
         // empty name, so this answer is left for the start under test.
         w.dialogs.inputAnswers = {"take.wav"};
       },
       "Command1",
       {kDropUnsaved, "recorder.Command = close", "recorder.Notify = false", "recorder.Wait = true",
        "recorder.Shareable = false", "recorder.DeviceType = WaveAudio", kAskFileName,
        "recorder.FileName = take.wav", "recorder.Command = Open", "player.play",
        "recorder.Command = Record"},
       kTaking},
      {"stop",
       [](WindowOnFakes& w) { w.click("Command1"); },
       "Command2",
       {"player.stop", "recorder.Command = Stop"},
       kIdle},
      {"stop while paused keeps the resume caption",
       [](WindowOnFakes& w) {
         // Stopping from a pause sends the same two calls as stopping a running take; only the
         // caption left behind differs.
         w.clickAll({"Command1", "Command6"});
       },
       "Command2",
       {"player.stop", "recorder.Command = Stop"},
       {true, false, kResume, ""}},
      {"pause keeps the recorder's position, rounded, as its start point",
       [](WindowOnFakes& w) {
         w.click("Command1");
         // Exactly between two integers, so the row shows the rounding: 12345 is odd and 12346
         // even, and the half goes to the even one. The position is read before Stop is sent, so
         // the start point is where the take was at the click.
         w.recorder->setPosition(12345.5);
       },
       "Command6",
       {"recorder.Position?", "recorder.From = 12346", "recorder.Command = Stop", "player.pause"},
       kTakePaused},
      {"pause rounds a half down to the even neighbour",
       [](WindowOnFakes& w) {
         w.click("Command1");
         // The counterpart of the row above: 62 is even, so 62.5 goes down, where rounding halves
         // away from zero would give 63.
         w.recorder->setPosition(62.5);
       },
       "Command6",
       {"recorder.Position?", "recorder.From = 62", "recorder.Command = Stop", "player.pause"},
       kTakePaused},
      {"pause clamps a start point past the 32-bit range",
       [](WindowOnFakes& w) {
         w.click("Command1");
         // The start point is a 32-bit integer, so 1e12 ms is held at 2147483647, the largest it
         // can carry, and does not wrap.
         w.recorder->setPosition(1e12);
       },
       "Command6",
       {"recorder.Position?", "recorder.From = 2147483647", "recorder.Command = Stop",
        "player.pause"},
       kTakePaused},
      {"resume",
       [](WindowOnFakes& w) {
         // Resuming starts the recorder before the player, the reverse of the order at a fresh
         // start. No start point is sent again, as the pause has already set it.
         w.clickAll({"Command1", "Command6"});
       },
       "Command6",
       {"recorder.Command = Record", "player.play"},
       kTaking},
      {"pause before any start halts what is not running and leaves start enabled",
       [](WindowOnFakes&) {},
       "Command6",
       {"recorder.Position?", "recorder.From = 0", "recorder.Command = Stop", "player.pause"},
       {true, false, kResume, kPaused}},
      {"pause, stop, then the pause button resumes both with stop still disabled",
       [](WindowOnFakes& w) {
         // The pause button goes by its caption and not by whether a take is running. With
         // "resume" left over from before the stop, the click sets both going, while the start and
         // stop buttons keep the state the stop gave them.
         w.clickAll({"Command1", "Command6", "Command2"});
       },
       "Command6",
       {"recorder.Command = Record", "player.play"},
       {true, false, kPause, kRecording}},
      {"stop while paused, start, then the first pause click takes the resume branch",
       [](WindowOnFakes& w) {
         // The second start keeps the old resume caption, so the first click on the button sends
         // Record and play to what is already running. It brings the caption back in step, and the
         // click after it would pause.
         w.clickAll({"Command1", "Command6", "Command2", "Command1"});
       },
       "Command6",
       {"recorder.Command = Record", "player.play"},
       kTaking},
      {"a new accompaniment while recording leaves the take running",
       [](WindowOnFakes& w) {
         w.click("Command1");
         // The position is read for display only. No recorder command may appear in the log, and
         // the label and buttons must still be those of a running take.
         w.recorder->setPosition(4321.5);
         w.dialogs.inputAnswers = {"/songs/two.flac"};
       },
       "Command3",
       {"recorder.Position?", kAskAddress, "player.URL = /songs/two.flac", "player.stop"},
       kTaking},
  };
  return cases;
}

// The lambda adds the window's controls to what the table run checks, so a row fails also where
// the calls are right but a caption or an enabled flag is not.
TEST(TakeRecording, EachClickMakesItsCallsInOrderAndSetsTheControls) {
  runClickTable(clickCases(), [](const WindowOnFakes& w, const ClickCase& c) {
    EXPECT_EQ(w.startEnabled(), c.after.startEnabled);
    EXPECT_EQ(w.stopEnabled(), c.after.stopEnabled);
    EXPECT_EQ(w.pauseCaption(), c.after.pauseCaption);
    EXPECT_EQ(w.label(), c.after.label);
  });
}

// `text1` is the position expected in the window's text field, and doubles as the row's name in a
// failure.
struct AccompanimentCase {
  double recorderPosition;  // milliseconds, as the recorder reports it
  const char* text1;
  QString answer;
  const char* url;
};

// Same rounding and limits as the pause's start point, here for negative values too: -7.5 goes to
// the even -8, and -1e12 is held at -2147483648. An empty answer is passed on like any address, so
// the player's URL becomes empty.
TEST(TakeRecording, ChoosingTheAccompanimentShowsTheRoundedPositionAndLoadsTheAddress) {
  const AccompanimentCase cases[] = {
      {0.0, "0", "/music/伴奏.mp3", "/music/伴奏.mp3"},
      {12345.5, "12346", "https://example.test/a.ogg", "https://example.test/a.ogg"},
      {2.5, "2", "", ""},
      {-7.5, "-8", "~/a.wav", "~/a.wav"},
      {1e12, "2147483647", "a.wav", "a.wav"},
      {-1e12, "-2147483648", "a.wav", "a.wav"},
  };
  for (const AccompanimentCase& c : cases) {
    SCOPED_TRACE(c.text1);
    WindowOnFakes w;
    w.recorder->setPosition(c.recorderPosition);
    w.dialogs.inputAnswers = {c.answer};
    // Moves the player off its start, so that the position of 0 checked below can come only from
    // the click; the log is cleared next to leave the set-up out of it.
    w.player->dragTo(3.0);
    w.log.clear();
    w.click("Command3");
    EXPECT_EQ(w.text1(), c.text1);
    EXPECT_LOG(w.log, {"recorder.Position?", kAskAddress, std::string("player.URL = ") + c.url,
                       "player.stop"});
    EXPECT_EQ(w.player->URL(), c.url);
    EXPECT_EQ(w.player->position(), 0.0);
    EXPECT_EQ(w.label(), "");
    EXPECT_TRUE(w.startEnabled());
  }
}

// `calls` covers the last click alone, but `saved` names each successful save since the window was
// built, those made by `before` included. A row whose final save is refused can therefore still
// list a file.
struct SaveCase {
  const char* name;
  std::function<void(WindowOnFakes&)> before;
  CallLog calls;
  std::vector<std::string> saved;
};

// The save reads the recorder's last command and goes on only if it is exactly "Stop". The rows
// walk through the ways of having, losing and regaining that word.
TEST(TakeRecording, SaveWritesOnlyAfterAStopOrAPause) {
  // Queues the take's name before the click, because the start asks for it at once.
  const auto start = [](WindowOnFakes& w) {
    w.dialogs.inputAnswers = {"take.wav"};
    w.click("Command1");
  };
  const SaveCase cases[] = {
      {"right after start-up", [](WindowOnFakes&) {}, {"recorder.Command?", kNotFinished}, {}},
      {"while recording", start, {"recorder.Command?", kNotFinished}, {}},
      {"after stop",
       [&](WindowOnFakes& w) {
         start(w);
         w.click("Command2");
       },
       {"recorder.Command?", "recorder.Command = save"},
       {"take.wav"}},
      {"after a pause",
       [&](WindowOnFakes& w) {
         start(w);
         // A pause halts the recorder with the same "Stop" as the stop button, which is why a save
         // is let through here.
         w.click("Command6");
       },
       {"recorder.Command?", "recorder.Command = save"},
       {"take.wav"}},
      {"a second save finds \"save\" as the last command",
       [&](WindowOnFakes& w) {
         start(w);
         // The first save replaces "Stop" with "save" as the last command, so the second is turned
         // away; the one file listed is the first save's.
         w.clickAll({"Command2", "Command8"});
       },
       {"recorder.Command?", kNotFinished},
       {"take.wav"}},
      {"a lower-case stop is not the stop the save waits for",
       [&](WindowOnFakes& w) {
         start(w);
         // Set directly on the recorder, since the window's own buttons send "Stop" with a
         // capital. The comparison minds the case.
         w.recorder->setCommand("stop");
       },
       {"recorder.Command?", kNotFinished},
       {}},
      {"a pause before any start lets save through, which with nothing open saves nothing",
       [](WindowOnFakes& w) { w.click("Command6"); },
       {"recorder.Command?", "recorder.Command = save", kNothingToSave},
       {}},
      // Started while no sound server ran: the take holds no frame. The singer is told, no other
      // name is asked for, and "save" stays the last command, as after any save.
      {"a take that no sound reached is not written",
       [&](WindowOnFakes& w) {
         start(w);
         w.click("Command2");
         // Set after the take is halted, so only the save sees it: the command is still sent, and
         // the message follows from its outcome.
         w.recorder->emptyTake = true;
       },
       {"recorder.Command?", "recorder.Command = save", kNothingToSave},
       {}},
      {"a second save of the empty take finds \"save\" as the last command",
       [&](WindowOnFakes& w) {
         start(w);
         w.click("Command2");
         w.recorder->emptyTake = true;
         w.click("Command8");
       },
       {"recorder.Command?", kNotFinished},
       {}},
      {"the take's own file is saved over again without asking",
       [&](WindowOnFakes& w) {
         start(w);
         // The pause click after the save makes "Stop" the last command again; without it this row
         // would end like the second save above. The file now exists, but this take wrote it, so
         // no question comes.
         w.clickAll({"Command2", "Command8", "Command6"});
       },
       {"recorder.Command?", "recorder.Command = save"},
       {"take.wav", "take.wav"}},
      {"after a failed save and Cancel, save tries again",
       [&](WindowOnFakes& w) {
         // The first save fails and no answer is left for the box, which counts as Cancel. The
         // window then sends "Stop", and that lets the next save through once the name no longer
         // fails.
         w.recorder->failingNames = {{"take.wav", "无法把录音保存到“/home/歌手/Music/take.wav”。"}};
         start(w);
         w.clickAll({"Command2", "Command8"});
         w.recorder->failingNames.clear();
       },
       {"recorder.Command?", "recorder.Command = save"},
       {"take.wav"}},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new window for each row, so neither the last command nor the files written carry over from
    // the row before.
    WindowOnFakes w;
    c.before(w);
    w.log.clear();
    w.click("Command8");
    EXPECT_LOG(w.log, c.calls);
    EXPECT_EQ(w.recorder->saved, c.saved);
  }
}

// Each failure shows the recorder's message, then a box offering the refused path. A new name is
// set and saved in turn, so the loop goes round until a save works or the answers run out.
TEST(TakeRecording, AFailedSaveOffersAnotherNameUntilOneWorksOrTheSingerCancels) {
  const std::string kReadOnly = "无法把录音保存到“/ro/take.wav”：文件夹“/ro”是只读的。";
  const std::string kMissing = "无法把录音保存到“/gone/take.wav”：文件夹“/gone”不存在。";
  struct Case {
    const char* name;
    // The start click uses up the first as the take's name; the others answer the boxes the save
    // opens, and running out means Cancel.
    std::deque<QString> answers;  // after the take's own name
    CallLog calls;
    std::vector<std::string> saved;
    // Whether the recorder still holds unsaved audio at the end: true only in the rows that end in
    // Cancel.
    bool unsaved;
  };
  const Case cases[] = {
      {"a read-only folder, then a name that works",
       {"/ro/take.wav", "/tmp/take.wav"},
       {"recorder.Command?", "recorder.Command = save", "message: " + kReadOnly,
        kAskOther + "/ro/take.wav", "recorder.FileName = /tmp/take.wav", "recorder.Command = save"},
       {"/tmp/take.wav"},
       false},
      {"two failures in a row, then a name that works",
       {"/ro/take.wav", "/gone/take.wav", "/tmp/take.wav"},
       {"recorder.Command?", "recorder.Command = save", "message: " + kReadOnly,
        kAskOther + "/ro/take.wav", "recorder.FileName = /gone/take.wav", "recorder.Command = save",
        "message: " + kMissing, kAskOther + "/gone/take.wav", "recorder.FileName = /tmp/take.wav",
        "recorder.Command = save"},
       {"/tmp/take.wav"},
       false},
      {"cancel keeps the take unsaved in memory, halted again for the next save",
       {"/ro/take.wav"},
       {"recorder.Command?", "recorder.Command = save", "message: " + kReadOnly,
        kAskOther + "/ro/take.wav", "recorder.Command = Stop"},
       {},
       true},
      {"a bare name is offered again as its whole path",
       {"take.wav"},
       {"recorder.Command?", "recorder.Command = save", "message: " + kReadOnly,
        kAskOther + "/home/歌手/Music/take.wav", "recorder.Command = Stop"},
       {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowOnFakes w;
    // Keyed by the name as typed, so the bare "take.wav" needs its own entry though the box offers
    // it as a whole path. Names not listed here save normally.
    w.recorder->failingNames = {
        {"/ro/take.wav", kReadOnly}, {"/gone/take.wav", kMissing}, {"take.wav", kReadOnly}};
    w.dialogs.inputAnswers = c.answers;
    w.click("Command1");
    w.click("Command2");
    // The fakes capture no sound, so the flag is raised by hand; a successful save must lower it
    // and a cancelled one leave it up.
    w.recorder->setUnsavedAudio(true);
    w.log.clear();
    w.click("Command8");
    EXPECT_LOG(w.log, c.calls);
    EXPECT_EQ(w.recorder->saved, c.saved);
    EXPECT_EQ(w.recorder->hasUnsavedAudio(), c.unsaved);
  }
}

// Here the check comes before the save command: a No never reaches the recorder as a save. Each
// name typed later is checked afresh, whether it follows a No or a failed save.
TEST(TakeRecording, SavingOverAFileTheTakeDidNotWriteAsksFirst) {
  const std::string kSong = "/home/歌手/Music/我的歌.wav";
  const std::string kSecond = "/home/歌手/Music/第二遍.wav";
  struct Case {
    const char* name;
    // Files already there that this take did not write, as whole paths; the typed 我的歌.wav is
    // matched against kSong.
    std::set<std::string> otherFiles;
    bool songFails;  // a save under the take's own name, 我的歌.wav, fails
    std::deque<bool> questionAnswers;
    std::deque<QString> inputAnswers;  // after the take's own name
    CallLog calls;
    std::vector<std::string> saved;
  };
  const Case cases[] = {
      {"Yes replaces it",
       {kSong},
       false,
       {true},
       {},
       {"recorder.Command?", askReplace(kSong), "recorder.Command = save"},
       {"我的歌.wav"}},
      {"No offers another name, which is saved",
       {kSong},
       false,
       {false},
       {"第二遍.wav"},
       {"recorder.Command?", askReplace(kSong), kAskOther + kSong, "recorder.FileName = 第二遍.wav",
        "recorder.Command = save"},
       {"第二遍.wav"}},
      {"No, then another name that exists too: asked again",
       {kSong, kSecond},
       false,
       {false, true},
       {"第二遍.wav"},
       {"recorder.Command?", askReplace(kSong), kAskOther + kSong, "recorder.FileName = 第二遍.wav",
        askReplace(kSecond), "recorder.Command = save"},
       {"第二遍.wav"}},
      {"No, then Cancel: nothing is sent and the take stays as it was",
       {kSong},
       false,
       {false},
       {},
       {"recorder.Command?", askReplace(kSong), kAskOther + kSong},
       {}},
      {"a name typed after a failed save is asked about too",
       {"/tmp/old.wav"},
       true,
       {true},
       {"/tmp/old.wav"},
       {"recorder.Command?", "recorder.Command = save", "message: 只读", kAskOther + kSong,
        "recorder.FileName = /tmp/old.wav", askReplace("/tmp/old.wav"), "recorder.Command = save"},
       {"/tmp/old.wav"}},
      {"no file there: saved without asking",
       {kSecond},
       false,
       {},
       {},
       {"recorder.Command?", "recorder.Command = save"},
       {"我的歌.wav"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowOnFakes w;
    w.recorder->otherFiles = c.otherFiles;
    // Makes the first save fail without a question, so the row reaches the box for another name
    // and shows that the name typed there is checked for an existing file.
    if (c.songFails) w.recorder->failingNames = {{"我的歌.wav", "只读"}};
    w.dialogs.inputAnswers = {"我的歌.wav"};
    // The take's own name goes first because the start click takes it; what follows is left for
    // the boxes of the save.
    w.dialogs.inputAnswers.insert(w.dialogs.inputAnswers.end(), c.inputAnswers.begin(),
                                  c.inputAnswers.end());
    w.dialogs.questionAnswers = c.questionAnswers;
    w.clickAll({"Command1", "Command2"});
    w.recorder->setUnsavedAudio(true);
    w.log.clear();
    w.click("Command8");
    EXPECT_LOG(w.log, c.calls);
    EXPECT_EQ(w.recorder->saved, c.saved);
    // `saved` is empty only in the row that ends in Cancel, so it also tells whether the take
    // should still be unsaved. That row sends no "Stop", since no save had replaced the one from
    // the stop click.
    EXPECT_EQ(w.recorder->hasUnsavedAudio(), c.saved.empty());
    // Whatever was answered, the recorder is left halted, so the next save can be tried.
    EXPECT_EQ(w.recorder->Command(), c.saved.empty() ? "Stop" : "save");
  }
}

TEST(TakeRecording, TheFileOfAnEarlierTakeIsAskedAboutButTheTakesOwnIsNot) {
  WindowOnFakes w;
  // One name for each of the two starts. The same file is thus the first take's own, then an
  // earlier take's when the second is saved.
  w.dialogs.inputAnswers = {"我的歌.wav", "我的歌.wav"};
  // Meant for the replace question in the last save. Neither the first save nor the second start
  // asks anything, so the answer is still queued by then.
  w.dialogs.questionAnswers = {true};
  w.clickAll({"Command1", "Command2", "Command8", "Command1", "Command2"});
  w.log.clear();
  w.click("Command8");
  // The name was typed bare, yet the question gives the whole path.
  EXPECT_LOG(w.log, {"recorder.Command?", askReplace("/home/歌手/Music/我的歌.wav"),
                     "recorder.Command = save"});
  // The second take saved again after a pause replaces its own file without a word.
  w.clickAll({"Command1", "Command6"});
  w.log.clear();
  w.click("Command8");
  EXPECT_LOG(w.log, {"recorder.Command?", "recorder.Command = save"});
}

TEST(TakeRecording, ANameTypedAfterAFailedSaveIsKeptForTheSavesAfterIt) {
  WindowOnFakes w;
  w.recorder->failingNames = {{"/ro/take.wav", "无法保存录音。"}};
  w.dialogs.inputAnswers = {"/ro/take.wav", "/tmp/other.wav"};
  // The start takes the failing name, the save fails and takes the second name, which works, and
  // the pause click makes "Stop" the last command so that another save is let through.
  w.clickAll({"Command1", "Command2", "Command8", "Command6"});
  // Halted again by the pause button: saved again, under the name typed after the failure.
  w.log.clear();
  w.click("Command8");
  EXPECT_LOG(w.log, {"recorder.Command?", "recorder.Command = save"});
  // Two entries for the second name and none for the first: a failed save is not recorded, and the
  // later save did not fall back to the name given at the start.
  EXPECT_EQ(w.recorder->saved, (std::vector<std::string>{"/tmp/other.wav", "/tmp/other.wav"}));
}

}  // namespace

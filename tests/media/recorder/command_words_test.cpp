// Every command word the recorder takes, in any case, including the ones it cannot carry out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <filesystem>

#include "recording_rig.h"
#include "tests/support/temporary_folder.h"

namespace media::testing {
namespace {

using audio::Frames;

// Steps of a case, before the word under test. "+N" runs the clock on N ms, "from:N" sets the
// start point, "type:X" the device type; anything else is a command word.
using Steps = std::vector<std::string>;

// One row of the table: the steps that set the scene, the word, and the state expected at once
// after it. A row that gives no takeFrames accepts a take of any size.
struct CommandCase {
  const char* name;
  Steps before;
  std::string word;
  bool open;
  bool recording;
  double positionMs;  // right after the word
  // Frames the take holds once everything recorded by then (and 100 ms more) is placed.
  std::function<bool(Frames)> takeFrames = [](Frames) { return true; };
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failing row would show as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// 1920 frames, which is 40 ms at 48 frames to the millisecond.
constexpr Frames kDelay = 4 * 480;  // the simulated device's output delay
constexpr double kDelayMs = kDelay / 48.0;

class CommandWords : public ::testing::TestWithParam<CommandCase> {};

// Plays the steps, gives the word, and checks the state before the clock moves. Only then does it
// run the clock, to tell a recorder that says it is recording from one that is.
TEST_P(CommandWords, CarriedOutAsSaid) {
  const CommandCase& c = GetParam();
  audio::SimulatedDevice device({.microphone = [](double) { return 0.25f; }});
  WaveRecorder recorder(device);
  // Set before the steps run, so that a "type:" step can replace it.
  recorder.setDeviceType("WaveAudio");
  for (const std::string& step : c.before) {
    if (step.starts_with("+")) {
      // The clock counts frames, 48 to the millisecond: "+500" runs 24000 frames.
      run(device, recorder, std::stoll(step.substr(1)) * 48);
    } else if (step.starts_with("from:")) {
      recorder.setFrom(std::stoi(step.substr(5)));
    } else if (step.starts_with("type:")) {
      recorder.setDeviceType(step.substr(5));
    } else {
      recorder.setCommand(step);
    }
  }
  recorder.setCommand(c.word);
  // The word reads back as it was given, in its own case, whether or not it could be carried out.
  EXPECT_EQ(recorder.Command(), c.word);
  EXPECT_EQ(recorder.isOpen(), c.open);
  EXPECT_EQ(recorder.isRecording(), c.recording);
  EXPECT_DOUBLE_EQ(recorder.Position(), c.positionMs);
  // Recording or not shows in the position as time passes.
  run(device, recorder, 100 * 48);
  // The position of a pass that has just begun stands still for the 40 ms of output delay, so the
  // first 100 ms would show a gain of 60. Measured from here, past the delay, the gain is exactly
  // 100.
  const double later = recorder.Position();
  run(device, recorder, 100 * 48);
  EXPECT_DOUBLE_EQ(recorder.Position() - later, c.recording ? 100.0 : 0.0);
  if (!c.recording) {
    // Catches a halted recorder that moved during the first 100 ms, which the difference above
    // leaves out.
    EXPECT_DOUBLE_EQ(later, c.positionMs);
  }
  if (!c.open) {
    EXPECT_EQ(recorder.Position(), 0.0);
  }
  // The clock runs on after the halt so that audio still on its way reaches the take before it is
  // counted. For a row with nothing open the word changes nothing.
  recorder.setCommand("Stop");
  run(device, recorder, 200 * 48);
  EXPECT_TRUE(c.takeFrames(static_cast<Frames>(recorder.takeSamples().size())))
      << "take of " << recorder.takeSamples().size() << " frames";
}

// 500 ms of recording from the start holds this much audio.
constexpr double kHalfSecond = 500.0 - kDelayMs;

// Positions follow from the delay: "+500" after a Record from the start gives 500 - 40 = 460 ms,
// which is kHalfSecond. A start point set during a pass does not move it, so a second Record while
// recording still expects 460 and not 5000. The row names become test names, so they must be
// unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandWords,
    ::testing::Values(
        CommandCase{"CloseWithNothingOpen", {}, "close", false, false, 0.0},
        CommandCase{"Open", {}, "Open", true, false, 0.0, [](Frames n) { return n == 0; }},
        CommandCase{"OpenUpperCaseAnyDeviceTypeCase", {"type:waveAUDIO"}, "OPEN", true, false, 0.0},
        CommandCase{"OpenOtherDeviceType", {"type:Sequencer"}, "Open", false, false, 0.0},
        CommandCase{"OpenNoDeviceType", {"type:"}, "Open", false, false, 0.0},
        CommandCase{"RecordWithNothingOpen",
                    {},
                    "Record",
                    false,
                    false,
                    0.0,
                    [](Frames n) { return n == 0; }},
        CommandCase{"RecordUpperCase", {"Open"}, "RECORD", true, true, 0.0},
        CommandCase{"RecordFromStartPoint",
                    {"Open", "from:2000"},
                    "record",
                    true,
                    true,
                    2000.0,
                    [](Frames n) { return n > 2000 * 48; }},
        CommandCase{"RecordWhileRecordingChangesNothing",
                    {"Open", "Record", "+500", "from:5000"},
                    "Record",
                    true,
                    true,
                    kHalfSecond},
        CommandCase{"StopMixedCase", {"Open", "Record", "+500"}, "sToP", true, false, kHalfSecond},
        CommandCase{"StopWithNothingOpen", {}, "Stop", false, false, 0.0},
        CommandCase{"StopWhenHalted",
                    {"Open", "Record", "+500", "Stop", "+300"},
                    "stop",
                    true,
                    false,
                    kHalfSecond},
        CommandCase{
            "UnknownWord", {"Open", "Record", "+500"}, "frobnicate", true, true, kHalfSecond},
        CommandCase{"EmptyWord", {"Open", "Record", "+500", "Stop"}, "", true, false, kHalfSecond},
        CommandCase{"WordWithBlanksIsUnknown",
                    {"Open", "Record", "+500"},
                    " stop ",
                    true,
                    true,
                    kHalfSecond},
        CommandCase{"CloseWhileRecordingDropsTheTake",
                    {"Open", "Record", "+500"},
                    "Close",
                    false,
                    false,
                    0.0,
                    [](Frames n) { return n == 0; }},
        CommandCase{"OpenWhileOpenStartsAFreshTake",
                    {"Open", "Record", "+500", "Stop", "+300", "from:3000"},
                    "open",
                    true,
                    false,
                    0.0,
                    [](Frames n) { return n == 0; }},
        // The start point does not outlive the take it was set for.
        CommandCase{"CloseDropsTheStartPoint",
                    {"Open", "from:3000", "close", "Open"},
                    "Record",
                    true,
                    true,
                    0.0},
        CommandCase{"StopKeepsTheStartPoint",
                    {"Open", "Record", "+500", "from:100", "Stop"},
                    "Record",
                    true,
                    true,
                    100.0},
        CommandCase{"ResumeWithoutStartPointAtTheHaltedPosition",
                    {"Open", "Record", "+500", "Stop", "+300"},
                    "Record",
                    true,
                    true,
                    kHalfSecond},
        CommandCase{"SaveKeepsTheTakeAndStartPoint",
                    {"Open", "Record", "+500", "Stop", "+100", "from:200"},
                    "save",
                    true,
                    false,
                    kHalfSecond},
        CommandCase{"SaveWithNothingOpen", {}, "save", false, false, 0.0}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// The first Record starts at 1000 ms and runs for a second. The second is given no start point, so
// it must go on at the halted position; a start point still in force would send it back to 1000.
TEST(CommandWords, StartPointIsUsedUpByTheRecordThatUsesIt) {
  audio::SimulatedDevice device;
  auto recorder = openRecorder(device);
  recorder->setFrom(1'000);
  recorder->setCommand("Record");
  run(device, *recorder, 48'000);
  recorder->setCommand("Stop");
  const double halted = recorder->Position();
  recorder->setCommand("Record");
  EXPECT_DOUBLE_EQ(recorder->Position(), halted);
}

// The samples are compared from before and after the failed save, so a save that emptied or
// altered the take would show, as would one that marked it saved.
TEST(CommandWords, SaveThatCannotWriteSaysWhyAndKeepsTheTake) {
  audio::SimulatedDevice device({.microphone = [](double) { return 0.5f; }});
  auto recorder = openRecorder(device);
  EXPECT_EQ(recorder->saveError(), "");
  EXPECT_FALSE(recorder->hasUnsavedAudio());
  recorder->setCommand("Record");
  run(device, *recorder, 24'000);
  // Audio counts as unsaved while the pass is still running, not just from Stop on.
  EXPECT_TRUE(recorder->hasUnsavedAudio());
  recorder->setCommand("Stop");
  // Lets the last frames arrive before the copy is taken; otherwise the take could grow between
  // the two comparisons for reasons that have nothing to do with the save.
  run(device, *recorder, 9'600);
  const auto take = recorder->takeSamples();
  recorder->setFileName("");
  recorder->setCommand("save");
  EXPECT_NE(recorder->saveError().find("文件名"), std::string::npos) << recorder->saveError();
  EXPECT_TRUE(recorder->hasUnsavedAudio());
  EXPECT_EQ(recorder->takeSamples(), take);

  // With nothing open there is nothing to save, and nothing to say.
  WaveRecorder closed(device);
  closed.setFileName("");
  closed.setCommand("save");
  EXPECT_EQ(closed.saveError(), "");
  EXPECT_EQ(closed.Command(), "save");
  // Finding nothing is told apart from failing: the error stays empty and this flag is set
  // instead.
  EXPECT_TRUE(closed.saveFoundNothing());
}

// A take that no audio reached (recorded while no sound server ran: the clock stood still) is
// no file, and the recorder says so; once audio reaches it, it saves as any take does.
TEST(CommandWords, ATakeThatNoAudioReachedWritesNoFile) {
  const test_support::TemporaryFolder folder;
  audio::SimulatedDevice device({.microphone = [](double) { return 0.5f; }});
  auto recorder = openRecorder(device);
  const std::string path = (folder / "空.wav").string();
  recorder->setFileName(path);
  // No run() comes between this Record and the Stop below, so the clock does not move and no frame
  // can arrive, yet the view must already show the take as recording.
  recorder->setCommand("Record");
  EXPECT_TRUE(recorder->takeView()->takeRecording());
  recorder->setCommand("Stop");
  EXPECT_FALSE(recorder->takeView()->takeRecording());
  recorder->setCommand("save");
  EXPECT_TRUE(recorder->saveFoundNothing());
  EXPECT_EQ(recorder->saveError(), "");
  // The empty error alone would look like a successful save, so the missing file is checked as
  // well.
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(recorder->Command(), "save");

  // The same take goes on. 4800 frames are 100 ms, longer than the 40 ms of output delay, so some
  // audio does reach it this time.
  recorder->setCommand("Record");
  run(device, *recorder, 4'800);
  recorder->setCommand("Stop");
  run(device, *recorder, 9'600);
  recorder->setCommand("save");
  // A save that writes the file must also clear the flag left by the earlier one.
  EXPECT_FALSE(recorder->saveFoundNothing());
  EXPECT_EQ(recorder->saveError(), "");
  EXPECT_TRUE(std::filesystem::exists(path));
  // A new take starts with nothing found.
  recorder->setCommand("Open");
  EXPECT_FALSE(recorder->saveFoundNothing());
}

}  // namespace
}  // namespace media::testing

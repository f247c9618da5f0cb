// Whole takes driven through the window's buttons, on the real player and recorder over the
// simulated device in loopback: the microphone hears the accompaniment. However the singer
// pauses and retakes, the saved take must be the accompaniment mixed to mono, frame for frame.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <chrono>
#include <random>

#include "app/main_window.h"
#include "audio/simulated_device.h"
#include "media/player/media_player.h"
#include "media/recorder/wave_recorder.h"
#include "media/whole_milliseconds.h"
#include "tests/app/fakes.h"
#include "tests/support/device_config_name.h"
#include "tests/support/read_only_folder.h"
#include "tests/support/wait_until.h"
#include "tests/support/wav_file.h"

namespace {

using audio::Frames;
using test_support::mixedToMono;
using test_support::readWav;
using test_support::WavContents;
using test_support::writeWav;

constexpr Frames kFramesPerMs = audio::kFramesPerMillisecond;

// Noise, different in each channel, so a take misplaced by a single frame differs.
std::vector<std::int16_t> noise(Frames frames, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> sample(-20000, 20000);
  std::vector<std::int16_t> stereo(static_cast<size_t>(frames * 2));
  for (auto& s : stereo) s = static_cast<std::int16_t>(sample(random));
  return stereo;
}

// The whole millisecond nearest `frame`, in seconds: where a pause then leaves both components.
double restingSeconds(Frames frame) {
  return media::nearestWholeMillisecond(static_cast<double>(frame) / kFramesPerMs) / 1000.0;
}

class SimulatedTake {
 public:
  SimulatedTake(const audio::SimulatedDeviceConfig& config, Frames accompanimentFrames)
      : device_(config), accompaniment(noise(accompanimentFrames, 7)) {
    auto player = std::make_unique<media::MediaPlayer>(device_);
    auto recorder = std::make_unique<media::WaveRecorder>(device_);
    this->player = player.get();
    this->recorder = recorder.get();
    form = std::make_unique<Form1>(std::move(player), std::move(recorder), dialogs);
  }

  // Chooses the accompaniment and waits until it is decoded.
  void chooseAccompaniment() {
    const std::string path = folder.filePath("伴奏.wav").toStdString();
    ASSERT_TRUE(writeWav(path, accompaniment, 2));
    dialogs.inputAnswers = {QString::fromStdString(path)};
    click("Command3");
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return player->audio() && player->audio()->finished(); }, std::chrono::seconds(20)))
        << "the accompaniment never decoded";
    ASSERT_EQ(player->audio()->error(), "");
    ASSERT_EQ(player->audio()->available() * 2, static_cast<Frames>(accompaniment.size()));
  }

  void start(const QString& fileName) {
    dialogs.inputAnswers = {fileName};
    click("Command1");
  }

  void click(const char* name) {
    QPushButton* button = form->findChild<QPushButton*>(name);
    ASSERT_NE(button, nullptr) << name;
    ASSERT_TRUE(button->isEnabled()) << name;
    button->click();
  }

  // Runs the virtual clock on, letting the recorder place what it hears as it goes.
  void advanceMs(int milliseconds) {
    for (int done = 0; done < milliseconds; done += 100) {
      device_.advance(std::min(100, milliseconds - done) * kFramesPerMs);
      recorder->waitUntilPlaced();
    }
  }

  // What the singer does with the slider during a retake.
  void dragTo(double seconds) { player->controls().setCurrentPosition(seconds); }

  // Stops, lets the last captured blocks arrive, saves, and checks the file against the
  // accompaniment from its start to where the take ended.
  void stopSaveAndCompare() {
    const Frames takeEnd = stop();
    log.clear();
    click("Command8");
    // No box: the save went through.
    EXPECT_TRUE(log.empty()) << joined(log);
    EXPECT_EQ(recorder->saveError(), "");
    expectTakeInFile(takePath(), takeEnd);
  }

  // Stops both and lets the last captured blocks arrive; returns where the take ends: at the
  // whole millisecond nearest the frame heard at the stop.
  Frames stop() {
    const auto takeEnd = static_cast<Frames>(
        std::llround(restingSeconds(player->positionFrames()) * 1000.0) * kFramesPerMs);
    click("Command2");
    EXPECT_EQ(recorder->Position(), static_cast<double>(takeEnd) / kFramesPerMs);
    // The last block captured before the end reaches the recorder a block and the input delay
    // after it, and the clock may stand up to a block short of what was asked for.
    const audio::SimulatedDeviceConfig& config = device_.config();
    advanceMs(100 + static_cast<int>((config.inputDelay + 3 * config.blockFrames) / kFramesPerMs));
    return takeEnd;
  }

  // Where the player rests if paused now.
  double restingPosition() const { return restingSeconds(player->positionFrames()); }

  void expectTakeInFile(const QString& path, Frames takeEnd) {
    EXPECT_EQ(recorder->droppedBlocks(), 0u);
    const WavContents take = readWav(path.toStdString());
    ASSERT_EQ(take.channels, 1);
    ASSERT_EQ(take.rate, 48000);
    const std::vector<std::int16_t> expected = mixedToMono(accompaniment);
    ASSERT_LE(takeEnd, static_cast<Frames>(expected.size()));
    // Every frame differing, in runs: a frame never written is a run of zeros where a pass
    // ended, one written twice a blend where the next began.
    const Frames compared = std::min<Frames>(takeEnd, std::ssize(take.samples));
    int runs = 0;
    for (Frames i = 0; i < compared; ++i) {
      if (take.samples[i] == expected[i]) continue;
      Frames end = i;
      Frames zeros = 0;
      while (end < compared && take.samples[end] != expected[end]) zeros += take.samples[end++] == 0;
      if (runs++ < 5) {
        ADD_FAILURE() << "frames " << i << " to " << end << " (" << i / kFramesPerMs
                      << " ms) differ, " << zeros << " of them silent";
      }
      i = end;
    }
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(static_cast<Frames>(take.samples.size()), takeEnd);
  }

  QString takePath() const { return folder.filePath("我的歌.wav"); }
  const audio::SimulatedDevice& device() const { return device_; }

  // Checks what was heard over `frames` frames from clock time `at` against the accompaniment
  // from frame `from`, with the take mixed in when `withTake`: sample for sample, in the
  // render's own arithmetic.
  void expectHeard(audio::ClockTime at, Frames from, Frames frames, bool withTake) {
    const std::vector<std::int16_t> voice = recorder->takeSamples();
    const std::vector<float>& heard = device_.heard();
    ASSERT_LE(static_cast<std::size_t>((at + frames) * 2), heard.size());
    for (Frames i = 0; i < frames; ++i) {
      const Frames frame = from + i;
      const float v = withTake && frame < static_cast<Frames>(voice.size())
                          ? static_cast<float>(voice[static_cast<std::size_t>(frame)]) / 32768.0f
                          : 0.0f;
      for (int c = 0; c < 2; ++c) {
        float expected =
            static_cast<float>(accompaniment[static_cast<std::size_t>(frame * 2 + c)]) / 32768.0f;
        if (withTake) expected += v;
        ASSERT_EQ(heard[static_cast<std::size_t>((at + i) * 2 + c)], expected)
            << "at frame " << frame << " channel " << c << (withTake ? " with" : " without")
            << " the take";
      }
    }
  }

 private:
  audio::SimulatedDevice device_;  // outlives the window and both components

 public:
  std::vector<std::int16_t> accompaniment;
  QTemporaryDir folder;
  CallLog log;
  FakeDialogs dialogs{log};
  media::MediaPlayer* player = nullptr;
  media::WaveRecorder* recorder = nullptr;
  std::unique_ptr<Form1> form;
};

// Blocks and delays on the millisecond grid, off it (any frame a pause or stop leaves unwritten,
// or writes twice, then shows), and PipeWire's 2144-frame blocks.
class TakeFlow : public ::testing::TestWithParam<audio::SimulatedDeviceConfig> {};

TEST_P(TakeFlow, PauseAndALineRetakeKeepTheTakeAlignedFrameForFrame) {
  SimulatedTake take(GetParam(), 10 * audio::kRate);
  ASSERT_TRUE(take.folder.isValid());
  take.chooseAccompaniment();
  take.start(take.takePath());
  take.advanceMs(1500);
  take.click("Command6");  // pause
  take.advanceMs(700);
  take.click("Command6");  // resume
  take.advanceMs(1230);

  const double reached = take.restingPosition();
  take.click("Command5");  // begin
  EXPECT_EQ(take.form->savedPosition(), reached);
  take.advanceMs(300);
  take.dragTo(1.48);
  take.click("Command7");  // re-sing from 1.48 s
  take.advanceMs(900);
  take.click("Command4");  // end, paused back at the point reached
  EXPECT_EQ(take.player->controls().currentPosition(), reached);
  take.advanceMs(200);
  take.click("Command6");  // resume
  take.advanceMs(1000);
  take.stopSaveAndCompare();
}

// During a line retake the face's own play button plays the accompaniment with the take mixed
// in, from the slider's position and aligned to the frame; its voice toggle leaves the take out;
// the window's own re-sing plays the accompaniment alone, and the take is still the
// accompaniment frame for frame at the end.
TEST_P(TakeFlow, ListeningBackDuringARetakeHearsTheTakeWithTheAccompaniment) {
  SimulatedTake take(GetParam(), 8 * audio::kRate);
  ASSERT_TRUE(take.folder.isValid());
  take.chooseAccompaniment();
  take.start(take.takePath());
  take.advanceMs(2000);
  take.click("Command5");  // begin: both halt, the face unlocks
  const Frames delay = GetParam().outputDelay;
  // What a block rendered before a click holds may run past the click by up to a block.
  const Frames block = GetParam().blockFrames;

  take.dragTo(0.5);
  audio::ClockTime pressed = take.device().now();
  take.click("playButton");
  EXPECT_TRUE(take.player->voiceMixed());
  take.advanceMs(400);
  take.expectHeard(pressed + delay, 24000, 300 * kFramesPerMs, true);

  // The toggle takes the voice out at once, while playing on.
  take.click("voiceButton");
  EXPECT_FALSE(take.player->voiceMixed());
  const audio::ClockTime toggled = take.device().now();
  const Frames heardThen = take.player->positionFrames();
  take.advanceMs(300);
  // What was queued before the toggle may still carry the voice; from a block after, none.
  take.expectHeard(toggled + delay + block, heardThen + delay + block, 200 * kFramesPerMs, false);
  take.click("voiceButton");
  take.click("pauseButton");

  // The window's re-sing: the accompaniment alone, though the toggle is down.
  take.dragTo(1.0);
  pressed = take.device().now();
  take.click("Command7");
  EXPECT_FALSE(take.player->voiceMixed());
  take.advanceMs(500);
  take.expectHeard(pressed + delay, 48000, 400 * kFramesPerMs, false);
  take.click("Command4");
  take.advanceMs(100);
  take.click("Command6");
  take.advanceMs(500);
  take.stopSaveAndCompare();
}

TEST_P(TakeFlow, TwoPausesAndTwoRetakesOneRunningPastThePointReached) {
  SimulatedTake take(GetParam(), 12 * audio::kRate);
  ASSERT_TRUE(take.folder.isValid());
  take.chooseAccompaniment();
  take.start(take.takePath());
  take.advanceMs(800);
  take.click("Command6");
  take.advanceMs(333);
  take.click("Command6");
  take.advanceMs(650);
  take.click("Command6");
  take.advanceMs(41);
  take.click("Command6");
  take.advanceMs(1009);

  double reached = take.restingPosition();
  take.click("Command5");
  EXPECT_EQ(take.form->savedPosition(), reached);
  take.dragTo(2.0);
  take.click("Command7");
  take.advanceMs(1200);  // the re-sung line runs on past the point reached
  take.click("Command4");
  take.advanceMs(50);
  take.click("Command6");
  take.advanceMs(500);

  reached = take.restingPosition();
  take.click("Command5");
  EXPECT_EQ(take.form->savedPosition(), reached);
  take.advanceMs(120);
  take.dragTo(0.25);
  take.click("Command7");
  take.advanceMs(400);
  take.dragTo(0.1);  // a second try at the same line, without ending first
  take.click("Command7");
  take.advanceMs(700);
  take.click("Command4");
  take.advanceMs(10);
  take.click("Command6");
  take.advanceMs(1777);  // on over the first retake's overrun
  take.stopSaveAndCompare();
}

TEST_P(TakeFlow, ATakeThatCannotBeSavedInAReadOnlyFolderIsSavedUnderAnotherName) {
  SimulatedTake take(GetParam(), 3 * audio::kRate);
  ASSERT_TRUE(take.folder.isValid());
  const test_support::ReadOnlyFolder readOnly(take.folder.filePath("只读").toStdString());
  if (!readOnly.readOnly()) GTEST_SKIP() << "no folder can be made read-only here";
  const QString refused = take.folder.filePath("只读/我的歌.wav");
  const QString other = take.folder.filePath("另一个.wav");

  take.chooseAccompaniment();
  take.start(refused);
  take.advanceMs(1200);
  const Frames takeEnd = take.stop();
  take.log.clear();
  take.dialogs.inputAnswers = {other};
  take.click("Command8");

  ASSERT_EQ(take.log.size(), 2u) << joined(take.log);
  // The failure names the whole path of the file that could not be written.
  EXPECT_TRUE(take.log[0].starts_with("message: 无法把录音保存到“" + refused.toStdString() + "”："))
      << take.log[0];
  EXPECT_EQ(take.log[1], "input: 录音没有保存。请输入另一个文件名： | " + refused.toStdString());
  EXPECT_FALSE(QFileInfo::exists(refused));
  EXPECT_EQ(take.recorder->FileName(), other.toStdString());
  EXPECT_EQ(take.recorder->saveError(), "");
  EXPECT_FALSE(take.recorder->hasUnsavedAudio());
  take.expectTakeInFile(other, takeEnd);
}

TEST_P(TakeFlow, ASecondTakeUnderTheSameNameNeverReplacesTheFirstUnasked) {
  SimulatedTake take(GetParam(), 6 * audio::kRate);
  ASSERT_TRUE(take.folder.isValid());
  const QString song = take.takePath();
  const QString second = take.folder.filePath("第二遍.wav");
  const std::string askReplace = "question: 文件“" + song.toStdString() +
                                 "”已经存在，不是这次录音保存的。要用这次的录音替换它吗？";
  const std::string askDrop = "question: 录音还没有保存，确定不要这段录音了吗？";

  take.chooseAccompaniment();
  take.start(song);
  take.advanceMs(1500);
  const Frames firstEnd = take.stop();
  take.log.clear();
  take.click("Command8");
  EXPECT_TRUE(take.log.empty()) << joined(take.log);

  take.log.clear();
  take.start(song);  // nothing unsaved: no question
  EXPECT_EQ(take.log.size(), 1u) << joined(take.log);
  take.advanceMs(700);
  const Frames secondEnd = take.stop();

  // Another start would drop the second take: No keeps it, and the recorder is told nothing.
  take.log.clear();
  take.dialogs.questionAnswers = {false};
  take.click("Command1");
  EXPECT_EQ(take.log, CallLog{askDrop});
  EXPECT_TRUE(take.recorder->isOpen());
  EXPECT_TRUE(take.recorder->hasUnsavedAudio());
  EXPECT_EQ(take.recorder->Command(), "Stop");

  // Saving under the first take's name asks; No and another name keep both takes.
  take.log.clear();
  take.dialogs.questionAnswers = {false};
  take.dialogs.inputAnswers = {second};
  take.click("Command8");
  EXPECT_EQ(take.log, (CallLog{askReplace, "input: 录音没有保存。请输入另一个文件名： | " +
                                               song.toStdString()}));
  EXPECT_FALSE(take.recorder->hasUnsavedAudio());
  take.expectTakeInFile(song, firstEnd);
  take.expectTakeInFile(second, secondEnd);

  // Halted again by the pause button, the second take replaces its own file without a word.
  take.click("Command6");
  take.log.clear();
  take.click("Command8");
  EXPECT_TRUE(take.log.empty()) << joined(take.log);
  EXPECT_EQ(take.recorder->saveError(), "");
  take.expectTakeInFile(second, secondEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, TakeFlow,
    ::testing::Values(
        audio::SimulatedDeviceConfig{
            .blockFrames = kFramesPerMs, .outputDelay = 37 * kFramesPerMs, .inputDelay = 1201},
        audio::SimulatedDeviceConfig{
            .blockFrames = 41, .outputDelay = 37 * kFramesPerMs + 7, .inputDelay = 1201},
        audio::SimulatedDeviceConfig{.blockFrames = 2144,
                                     .outputDelay = 2144 + 37 * kFramesPerMs + 7,
                                     .inputDelay = 2144 + 29}),
    [](const auto& info) { return test_support::deviceConfigName(info); });

}  // namespace

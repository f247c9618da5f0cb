// The recorder against a stream that is not steady: streams that start after "Open" (the clock
// standing still meanwhile), capture delivered in late bursts, a stream that stops delivering,
// and the channels it mixes to mono.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "recording_rig.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wav_file.h"

namespace media::testing {
namespace {

using audio::ClockTime;
using audio::Frames;

// A different value at every instant of the clock, never zero.
float code(double t) {
  return fromSample(static_cast<int>(static_cast<ClockTime>(t) % 30000) + 1000);
}

TEST(StreamTiming, ChannelsAreAveragedToMono) {
  struct Case {
    float left, right;
    std::int16_t mono;
  };
  for (const Case c : {Case{0.8f, 0.8f, 26214}, Case{0.8f, 0.0f, 13107}, Case{0.6f, -0.2f, 6554},
                       Case{-1.0f, -1.0f, -32768}}) {
    audio::SimulatedDevice device({.channelMicrophone = [&](double, int channel) {
      return channel == 0 ? c.left : c.right;
    }});
    auto recorder = openRecorder(device);
    recorder->setCommand("Record");
    run(device, *recorder, 9'600);
    recorder->setCommand("Stop");
    run(device, *recorder, 4'800);
    const std::vector<std::int16_t> take = recorder->takeSamples();
    ASSERT_FALSE(take.empty());
    for (const std::int16_t v : take) ASSERT_EQ(v, c.mono) << c.left << " " << c.right;
  }
}

// "Open" asks for the streams and "close" lets them go; until they run the clock stands still
// at F, and a Record given meanwhile still lands what is heard from F + outputDelay at the start
// point, to the frame.
TEST(StreamTiming, RecordWhileTheStreamsStartIsAlignedExactly) {
  audio::SimulatedDevice device({.microphone = code});
  WaveRecorder recorder(device);
  recorder.setDeviceType("WaveAudio");
  run(device, recorder, 7 * 480);  // the player had run the clock before
  const ClockTime halted = device.now();
  device.hold(true);
  recorder.setCommand("Open");
  EXPECT_TRUE(device.streamsWanted(audio::StreamUser::kRecorder));
  recorder.setCommand("Record");
  run(device, recorder, 24'000);  // the server is being reached: no time passes
  EXPECT_EQ(device.now(), halted);
  EXPECT_EQ(recorder.Position(), 0.0);
  device.hold(false);
  run(device, recorder, 48'000);
  recorder.setCommand("Stop");
  run(device, recorder, 9'600);
  const std::vector<std::int16_t> take = recorder.takeSamples();
  ASSERT_EQ(static_cast<Frames>(take.size()), 48'000 - device.outputDelay());
  for (Frames p = 0; p < static_cast<Frames>(take.size()); ++p) {
    ASSERT_EQ(take[p], TakeWriter::toSample(code(halted + device.outputDelay() + p))) << p;
  }
  recorder.setCommand("close");
  EXPECT_FALSE(device.streamsWanted(audio::StreamUser::kRecorder));
  recorder.setCommand("Open");
  EXPECT_TRUE(device.streamsWanted(audio::StreamUser::kRecorder));
  {
    WaveRecorder gone(device);  // a second recorder, to see the destructor let go
    gone.setDeviceType("WaveAudio");
    gone.setCommand("Open");
  }
  EXPECT_FALSE(device.streamsWanted(audio::StreamUser::kRecorder));
}

// A server that holds capture back for up to 2.4 s and then sends it in one burst, with the
// right stamps: the take is the accompaniment frame for frame, nothing resampled.
TEST(StreamTiming, BurstsOfLateCaptureAreTakenAsTheyCome) {
  audio::SimulatedDevice device;
  const auto accompaniment = [](Frames x) {
    return fromSample(static_cast<int>((x * 7919) % 60001) - 30000);
  };
  SignalPlayer player(device, accompaniment);
  auto recorder = openRecorder(device);
  run(device, *recorder, 4'800);
  player.play(0);
  recorder->setCommand("Record");
  for (const double heldSeconds : {2.4, 0.3, 1.7, 2.4, 0.05, 2.4}) {
    device.holdBackCapture(true);
    run(device, *recorder, static_cast<Frames>(heldSeconds * audio::kRate));
    device.holdBackCapture(false);
    run(device, *recorder, 4'800);
  }
  player.pause();
  recorder->setCommand("Stop");
  run(device, *recorder, 9'600);
  EXPECT_FALSE(recorder->resampling());
  const std::vector<std::int16_t> take = recorder->takeSamples();
  ASSERT_GT(take.size(), 9u * audio::kRate);
  for (std::size_t x = 0; x < take.size(); ++x) {
    ASSERT_EQ(take[x], TakeWriter::toSample(accompaniment(static_cast<Frames>(x)))) << x;
  }
}

class SaveOfLateAudio : public ::testing::Test {
 protected:
  SaveOfLateAudio() {
    recorder_ = openRecorder(device_);
    recorder_->setFileName((folder_ / "take.wav").string());
  }

  // Records a second whose capture the server holds back, and stops.
  void recordHeldBack() {
    device_.holdBackCapture(true);
    recorder_->setCommand("Record");
    device_.advance(audio::kRate);
    recorder_->setCommand("Stop");
  }
  // Frames in the saved file.
  sf_count_t savedFrames() const {
    const test_support::WavContents saved = test_support::readWav((folder_ / "take.wav").string());
    return saved.opened ? saved.frames : -1;
  }

  const test_support::TemporaryFolder folder_{"belmirra-late"};
  audio::SimulatedDevice device_{{.microphone = code}};
  std::unique_ptr<WaveRecorder> recorder_;
};

// The burst comes 1.5 s after the save was asked for: the save waits for it and the take is
// whole.
TEST_F(SaveOfLateAudio, WaitsForABurstThatComesLate) {
  recordHeldBack();
  std::thread server([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    device_.holdBackCapture(false);
    device_.advance(9'600);
  });
  recorder_->setCommand("save");
  server.join();
  EXPECT_EQ(recorder_->saveError(), "");
  EXPECT_EQ(savedFrames(), audio::kRate - device_.outputDelay());
  EXPECT_FALSE(recorder_->hasUnsavedAudio());
}

// Nothing comes at all: after kSaveStallLimit the save says so, writes nothing and keeps the
// take; once the audio is there a later save succeeds.
TEST_F(SaveOfLateAudio, StreamThatStopsDeliveringFailsTheSaveAndALaterOneSucceeds) {
  recordHeldBack();
  const auto asked = std::chrono::steady_clock::now();
  recorder_->setCommand("save");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, WaveRecorder::kSaveStallLimit);
  EXPECT_NE(recorder_->saveError().find("声音服务器"), std::string::npos) << recorder_->saveError();
  EXPECT_EQ(savedFrames(), -1);
  EXPECT_TRUE(recorder_->hasUnsavedAudio());

  device_.holdBackCapture(false);
  run(device_, *recorder_, 9'600);
  recorder_->setCommand("save");
  EXPECT_EQ(recorder_->saveError(), "");
  EXPECT_EQ(savedFrames(), audio::kRate - device_.outputDelay());
}

}  // namespace
}  // namespace media::testing

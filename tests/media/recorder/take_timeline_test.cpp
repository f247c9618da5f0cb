// Where recorded audio lands in the take, to the frame, on the simulated device.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "media/recorder_position.h"
#include "media/whole_milliseconds.h"
#include "recording_rig.h"
#include "tests/support/device_config_name.h"

namespace media::testing {
namespace {

using audio::ClockTime;
using audio::Frames;

// The microphone hears a different value at every instant, so a frame placed one off is seen.
// Never zero, so silence is told apart.
int code(ClockTime t) { return static_cast<int>(t % 30000) + 1000; }

// The take as the time line says it must be, pass by pass, and where blends are allowed.
struct ExpectedTake {
  struct Blend {
    Frames from, to;
    std::vector<int> before;  // what the take held there before the pass
  };
  std::vector<int> frames;
  std::vector<Blend> blends;

  void pass(Frames start, ClockTime begin, ClockTime end) {
    const Frames length = std::max<Frames>(0, end - begin);
    const auto oldEnd = static_cast<Frames>(frames.size());
    if (static_cast<Frames>(frames.size()) < start + length) frames.resize(start + length, 0);
    std::vector<int> before(frames.begin() + start, frames.begin() + start + length);
    for (Frames p = 0; p < length; ++p) frames[start + p] = code(begin + p);
    const Frames fade = TakeWriter::kFadeFrames;
    const auto blend = [&](Frames from, Frames to) {
      blends.push_back(
          {from, to, {before.begin() + (from - start), before.begin() + (to - start)}});
    };
    if (length == 0) return;
    if (start > 0 && start < oldEnd) blend(start, std::min(start + fade, start + length));
    if (start + length < oldEnd) blend(std::max(start, start + length - fade), start + length);
  }
};

// A recorder on a simulated device whose microphone hears code(t).
class TakeTimeline : public ::testing::TestWithParam<audio::SimulatedDeviceConfig> {
 protected:
  TakeTimeline() : device_(withMicrophone(GetParam())), recorder_(openRecorder(device_)) {}

  static audio::SimulatedDeviceConfig withMicrophone(audio::SimulatedDeviceConfig config) {
    config.microphone = [](double t) { return fromSample(code(static_cast<ClockTime>(t))); };
    return config;
  }

  void record(std::optional<std::int32_t> fromMs = std::nullopt) {
    if (fromMs) recorder_->setFrom(*fromMs);
    start_ = fromMs ? *fromMs * audio::kFramesPerMillisecond : halted_;
    begin_ = device_.now() + device_.outputDelay();
    recorder_->setCommand("Record");
  }
  // The pass comes to rest on the whole millisecond nearest where it has got to: it ends at the
  // instant it reaches that, a fraction of a millisecond before the stop or after it.
  void stop() {
    recorder_->setCommand("Stop");
    const Frames reached = start_ + std::max<Frames>(0, device_.now() - begin_);
    halted_ = static_cast<Frames>(nearestWholeMillisecond(static_cast<double>(reached) / 48.0)) * 48;
    if (halted_ > reached) ++endedAhead_;
    if (halted_ < reached) ++endedBehind_;
    expected_.pass(start_, begin_, begin_ + (halted_ - start_));
    EXPECT_EQ(recorder_->Position(), static_cast<double>(halted_) / 48.0);
  }
  // A pause as the window makes it: the start point of the resumed pass is the position read
  // just before the stop, rounded to whole milliseconds.
  void pause() {
    const std::int32_t resumeFrom = roundRecorderPosition(recorder_->Position());
    recorder_->setFrom(resumeFrom);
    stop();
    resumeFrom_ = resumeFrom;
  }
  void resume() { record(resumeFrom_); }
  void runFor(Frames frames) { run(device_, *recorder_, frames); }
  // Lets the audio up to the stop instant, which arrives later, reach the take.
  void settle() { runFor(device_.config().inputDelay + 3 * device_.config().blockFrames); }

  // Every frame as expected; inside a blend, between what was there and what replaced it, and
  // not simply either one throughout.
  void expectTake() {
    const std::vector<std::int16_t> take = recorder_->takeSamples();
    EXPECT_EQ(take.size(), expected_.frames.size());
    const Frames compared = std::min(std::ssize(take), std::ssize(expected_.frames));
    std::vector<bool> inBlend(take.size(), false);
    for (const auto& blend : expected_.blends) {
      bool mixed = false;
      for (Frames p = blend.from; p < std::min(blend.to, compared); ++p) {
        inBlend[p] = true;
        const int before = blend.before[p - blend.from];
        const int after = expected_.frames[p];
        EXPECT_GE(take[p], std::min(before, after)) << "at " << p;
        EXPECT_LE(take[p], std::max(before, after)) << "at " << p;
        mixed = mixed || (take[p] != before && take[p] != after);
      }
      EXPECT_TRUE(mixed) << "no blend over [" << blend.from << ", " << blend.to << ")";
    }
    // A frame never written shows as silence, one written twice as a blend nobody asked for.
    Frames wrong = 0;
    for (Frames p = 0; p < compared; ++p) {
      if (!inBlend[p] && take[p] != expected_.frames[p] && wrong++ < 5) {
        ADD_FAILURE() << "frame " << p << " is " << take[p] << ", expected " << expected_.frames[p];
      }
    }
    EXPECT_EQ(wrong, 0);
  }

  audio::SimulatedDevice device_;
  std::unique_ptr<WaveRecorder> recorder_;
  ExpectedTake expected_;
  Frames start_ = 0;
  ClockTime begin_ = 0;
  Frames halted_ = 0;
  std::int32_t resumeFrom_ = 0;
  int endedAhead_ = 0;   // stops whose pass ended after the stop's instant
  int endedBehind_ = 0;  // and before it
};

TEST_P(TakeTimeline, PauseAndResumeAppendWithoutBlends) {
  runFor(7 * 480);  // the clock need not start at zero
  record();
  runFor(62'400);
  stop();
  runFor(33'600);  // paused: nothing is stored
  record();
  runFor(52'800);
  stop();
  settle();
  expectTake();
  EXPECT_TRUE(expected_.blends.empty());
}

// Paused and resumed the window's way, at instants off the millisecond grid: the take is every
// pass laid end to end, each frame written once (a frame written twice would show as a blend
// and one never written as silence), with no blend anywhere.
TEST_P(TakeTimeline, PausesAtAnyInstantJoinPassesEndToEnd) {
  runFor(13);
  record(0);
  for (const Frames length : {62'417, 30'011, 47'999, 24, 1, 50'000, 48'023}) {
    runFor(length);
    pause();
    runFor(9'601);
    resume();
  }
  // And paused at instants a prime number of frames apart, which meet every block boundary.
  for (int i = 0; i < 12; ++i) {
    runFor(4'001 + 1'013 * i);
    pause();
    runFor(1'009);
    resume();
  }
  runFor(20'000);
  stop();
  settle();
  expectTake();
  EXPECT_TRUE(expected_.blends.empty());
  // Blocks off the grid stop the clock between whole milliseconds, on both sides of halves.
  if (GetParam().blockFrames % audio::kFramesPerMillisecond != 0) {
    EXPECT_GT(endedAhead_, 0);
    EXPECT_GT(endedBehind_, 0);
  }
}

TEST_P(TakeTimeline, StartPointPastTheEndPadsWithSilence) {
  record();
  runFor(48'000);
  stop();
  record(3'000);
  runFor(24'000);
  stop();
  settle();
  expectTake();
}

TEST_P(TakeTimeline, RetakeInTheMiddleBlendsOnlyAtBothEdges) {
  record();
  runFor(3 * 48'000);
  stop();
  settle();
  record(1'000);
  runFor(24'000);
  stop();
  settle();
  ASSERT_EQ(expected_.blends.size(), 2u);
  expectTake();
  // And on from where the retake halted, over what is still there.
  record();
  runFor(9'600);
  stop();
  settle();
  expectTake();
}

TEST_P(TakeTimeline, RetakeStartedBeforeTheOldAudioArrivedIsPlacedInOrder) {
  record();
  runFor(48'000);
  stop();
  // No time for the tail of the first pass to arrive before the second begins.
  record(500);
  runFor(24'000);
  stop();
  settle();
  expectTake();
}

TEST_P(TakeTimeline, DroppedBlockLeavesSilenceAndLaterAudioInPlace) {
  record();
  runFor(24'000);
  device_.dropCaptureBlocks(1);
  runFor(24'000);
  stop();
  settle();
  const std::vector<std::int16_t> take = recorder_->takeSamples();
  ASSERT_EQ(take.size(), expected_.frames.size());
  std::vector<Frames> differing;
  for (std::size_t p = 0; p < take.size(); ++p) {
    if (take[p] != expected_.frames[p]) {
      differing.push_back(static_cast<Frames>(p));
      EXPECT_EQ(take[p], 0) << "at " << p;
    }
  }
  // One block's worth of silence, all in one run, where that block belonged.
  ASSERT_EQ(static_cast<Frames>(differing.size()), device_.config().blockFrames);
  EXPECT_EQ(differing.back() - differing.front() + 1, device_.config().blockFrames);
  EXPECT_GT(differing.front(), 24'000 - device_.config().inputDelay - device_.outputDelay() -
                                   2 * device_.config().blockFrames);
}

// A server under load skips a cycle now and then, several within a fraction of a second: each
// lost block leaves its own silence and everything after it stays where it was captured.
TEST_P(TakeTimeline, BlocksLostCloseTogetherLeaveEveryLaterFrameInPlace) {
  // Eight losses a tenth of a second apart, then a heavily loaded second: one block in four.
  constexpr int kSpread = 8;
  constexpr int kHeavy = 40;
  constexpr int kLost = kSpread + kHeavy;
  record();
  runFor(24'000);
  for (int i = 0; i < kSpread; ++i) {
    device_.dropCaptureBlocks(1);
    runFor(4'800);
  }
  for (int i = 0; i < kHeavy; ++i) {
    device_.dropCaptureBlocks(1);
    runFor(4 * device_.config().blockFrames);
  }
  runFor(48'000);
  stop();
  settle();
  const std::vector<std::int16_t> take = recorder_->takeSamples();
  ASSERT_EQ(take.size(), expected_.frames.size());
  Frames silent = 0;
  for (std::size_t p = 0; p < take.size(); ++p) {
    if (take[p] == expected_.frames[p]) continue;
    ASSERT_EQ(take[p], 0) << "audio out of place at " << p;
    ++silent;
  }
  EXPECT_EQ(silent, kLost * device_.config().blockFrames);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, TakeTimeline,
    ::testing::Values(
        audio::SimulatedDeviceConfig{},
        // Delays that are no whole number of blocks.
        audio::SimulatedDeviceConfig{.blockFrames = 480, .outputDelay = 2000, .inputDelay = 1500},
        audio::SimulatedDeviceConfig{.blockFrames = 256, .outputDelay = 4100, .inputDelay = 777},
        // Blocks and delays off the millisecond grid, and PipeWire's 2144-frame blocks.
        audio::SimulatedDeviceConfig{
            .blockFrames = 41, .outputDelay = 37 * 48 + 7, .inputDelay = 11 * 48 + 5},
        audio::SimulatedDeviceConfig{.blockFrames = 2144, .outputDelay = 2144 + 37 * 48 + 7,
                                     .inputDelay = 2144 + 29}),
    [](const auto& info) { return test_support::deviceConfigName(info); });

// Loopback: the microphone hears what is played. Started together from the same point, the
// take is what was heard, frame for frame, through pauses, a retake and a lost block.
TEST(Loopback, TakeEqualsTheAccompanimentFrameForFrame) {
  audio::SimulatedDevice device({.blockFrames = 480, .outputDelay = 5 * 480, .inputDelay = 2000});
  const auto accompaniment = [](Frames x) {
    return fromSample(static_cast<int>((x * 7919) % 60001) - 30000);
  };
  SignalPlayer player(device, accompaniment);
  auto recorder = openRecorder(device);
  const auto both = [&](const char* word) {
    recorder->setCommand(word);
    EXPECT_EQ(recorder->Position(), static_cast<double>(player.position()) / 48.0);
  };

  run(device, *recorder, 4800);
  player.play(0);
  both("Record");
  run(device, *recorder, 96'000);
  player.pause();
  both("Stop");
  run(device, *recorder, 20'000);
  player.play(player.position());
  both("Record");
  run(device, *recorder, 96'000);
  // The line retake: back to 1.5 s and over it again.
  player.pause();
  both("Stop");
  run(device, *recorder, 9'600);
  player.play(1'500 * 48);
  recorder->setFrom(1'500);
  both("Record");
  run(device, *recorder, 30'000);
  device.dropCaptureBlocks(1);
  run(device, *recorder, 30'000);
  player.pause();
  both("Stop");
  run(device, *recorder, 48'000);

  const std::vector<std::int16_t> take = recorder->takeSamples();
  ASSERT_EQ(static_cast<Frames>(take.size()), 2 * (96'000 - 5 * 480));
  Frames silent = 0;
  for (std::size_t x = 0; x < take.size(); ++x) {
    const auto expected = TakeWriter::toSample(accompaniment(static_cast<Frames>(x)));
    if (take[x] == 0 && expected != 0) {
      ++silent;  // the lost block
    } else {
      ASSERT_EQ(take[x], expected) << "at frame " << x;
    }
  }
  EXPECT_EQ(silent, 480);
}

}  // namespace
}  // namespace media::testing

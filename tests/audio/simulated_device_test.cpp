/*
 * Drives a simulated audio device by hand through advance() and checks at which frame its output
 * and input land. A renderer writes each frame's due time as its sample value, the device logs it
 * at that position in heard(), and with no microphone configured the same signal comes back
 * through capture. A listener keeps the captured blocks with their time stamps. Samples are
 * interleaved in pairs, so heard()[2 * t] is the first channel of frame t.
 */
#include "audio/simulated_device.h"

#include <gtest/gtest.h>

#include <vector>

namespace audio {
namespace {

// Renders a ramp: the value of each frame is its heard time, so the heard log shows where
// every rendered frame landed.
class RampRenderer : public PlaybackRenderer {
 public:
  void render(float* out, Frames frames, ClockTime heardAt) noexcept override {
    for (Frames i = 0; i < frames; ++i) {
      // Both channels carry the same number. A float holds whole numbers exactly up to 2^24, far
      // above the times used with this ramp, so the tests can compare with equality.
      out[2 * i] = out[2 * i + 1] = static_cast<float>(heardAt + i);
    }
  }
};

struct Block {
  ClockTime inputTime;
  std::vector<float> samples;
};

class CollectingListener : public CaptureListener {
 public:
  // Copies the block so that it can be checked later. The tests read the list right after
  // advance() returns, with no lock or wait, so delivery has to happen inside that call.
  void captured(const float* in, Frames frames, ClockTime inputTime) noexcept override {
    blocks.push_back({inputTime, std::vector<float>(in, in + frames * kCaptureChannels)});
  }
  std::vector<Block> blocks;
};

TEST(SimulatedDevice, RenderedFramesAreHeardWhereTheRendererWasToldAndCapturedWithTheirTime) {
  SimulatedDevice device({.blockFrames = 100, .outputDelay = 300, .inputDelay = 200});
  RampRenderer renderer;
  CollectingListener listener;
  device.setRenderer(&renderer);
  device.setCaptureListener(&listener);
  device.advance(2000);

  EXPECT_EQ(device.now(), 2000);
  // The log runs ahead of the clock by the output delay: the block rendered at 1900 is heard from
  // 2200, so frames up to 2299 are already there at time 2000.
  for (Frames t = 300; t < 2300; ++t) ASSERT_EQ(device.heard()[2 * t], static_cast<float>(t));
  EXPECT_EQ(device.heard()[2 * 299], 0.0f);  // nothing was rendered before the delay

  // A block is delivered once its last frame is inputDelay old, with the mic's signal at its time.
  ASSERT_EQ(listener.blocks.size(), 18u);
  for (size_t b = 0; b < listener.blocks.size(); ++b) {
    const ClockTime start = static_cast<ClockTime>(b) * 100;
    EXPECT_EQ(listener.blocks[b].inputTime, start);
    for (Frames i = 0; i < 100; ++i) {
      // Capture picks up what is heard at the same instant: block 2 covers 200 to 299 and is
      // silent, block 3 starts with 300.
      const float expected = start + i >= 300 ? static_cast<float>(start + i) : 0.0f;
      ASSERT_EQ(listener.blocks[b].samples[2 * i], expected);
      ASSERT_EQ(listener.blocks[b].samples[2 * i + 1], expected);
    }
  }
}

TEST(SimulatedDevice, XrunsAndDroppedBlocksLeaveLaterTimingInPlace) {
  SimulatedDevice device({.blockFrames = 100, .outputDelay = 300, .inputDelay = 200});
  RampRenderer renderer;
  CollectingListener listener;
  device.setRenderer(&renderer);
  device.setCaptureListener(&listener);
  device.advance(500);
  // Both faults hit the next block only. At 500 the next render is due at 800, and the next
  // capture block is the one stamped 300, since the one ending at 300 was just delivered.
  device.injectXrun();
  device.dropCaptureBlocks();
  device.advance(500);

  EXPECT_EQ(device.heard()[2 * 799], 799.0f);
  EXPECT_EQ(device.heard()[2 * 800], 0.0f);  // the xrun's block is silent
  EXPECT_EQ(device.heard()[2 * 900], 900.0f);
  // By time 1000 the blocks ending at 800 or earlier are due, which makes eight; one was dropped.
  ASSERT_EQ(listener.blocks.size(), 7u);
  EXPECT_EQ(listener.blocks[2].inputTime, 200);
  EXPECT_EQ(listener.blocks[3].inputTime, 400);  // the block from 300 never arrived
}

TEST(SimulatedDevice, AFastInputClockDeliversMoreFramesThanTheClockAdvances) {
  SimulatedDevice device(
      {.blockFrames = 480, .outputDelay = 960, .inputDelay = 480, .inputPpm = 200});
  CollectingListener listener;
  device.setCaptureListener(&listener);
  device.advance(kRate * 100);

  const Frames captured = static_cast<Frames>(listener.blocks.size()) * 480;
  // Adding 480 turns the last block's start into its end. Measuring between stamps keeps the input
  // delay out of the ratio.
  const ClockTime span = listener.blocks.back().inputTime + 480 - listener.blocks.front().inputTime;
  // 200 ppm is a factor of 1.0002. The tolerance is one hundredth of that drift, so the run must
  // be long enough for rounding of the stamps to vanish.
  EXPECT_NEAR(static_cast<double>(captured) / static_cast<double>(span), 1.0002, 2e-6);
}

TEST(SimulatedDevice, MicrophonesFillBothChannelsOrEachItsOwn) {
  SimulatedDevice mono({.blockFrames = 100, .microphone = [](double) { return 0.25f; }});
  SimulatedDevice stereo({.blockFrames = 100, .channelMicrophone = [](double t, int channel) {
                            return channel == 0 ? static_cast<float>(t) : -1.0f;
                          }});
  CollectingListener fromMono, fromStereo;
  mono.setCaptureListener(&fromMono);
  stereo.setCaptureListener(&fromStereo);
  mono.advance(3000);
  stereo.advance(3000);
  ASSERT_FALSE(fromMono.blocks.empty());
  for (const float v : fromMono.blocks[0].samples) ASSERT_EQ(v, 0.25f);
  // A later block than the first shows that the microphone is asked for the absolute time, not for
  // the position within the block.
  const Block& block = fromStereo.blocks[1];
  for (Frames i = 0; i < 100; ++i) {
    ASSERT_EQ(block.samples[2 * i], static_cast<float>(block.inputTime + i));
    ASSERT_EQ(block.samples[2 * i + 1], -1.0f);
  }
}

// Held, the streams do not run: nothing is heard or captured and the clock stands still; let
// go, everything carries on from the same instant. Capture held back comes in one burst with
// the stamps it would have had.
TEST(SimulatedDevice, HeldStreamsAndCaptureHeldBack) {
  SimulatedDevice device({.blockFrames = 100, .outputDelay = 300, .inputDelay = 200});
  RampRenderer renderer;
  CollectingListener listener;
  device.setRenderer(&renderer);
  device.setCaptureListener(&listener);
  device.advance(1000);
  device.hold(true);
  device.advance(5000);
  EXPECT_EQ(device.now(), 1000);
  EXPECT_EQ(listener.blocks.size(), 8u);
  device.hold(false);
  device.holdBackCapture(true);
  device.advance(1000);
  EXPECT_EQ(device.now(), 2000);
  EXPECT_EQ(listener.blocks.size(), 8u);
  device.holdBackCapture(false);
  // The ten blocks that came due between 1000 and 2000 arrive within the release call itself,
  // without another advance().
  ASSERT_EQ(listener.blocks.size(), 18u);
  for (size_t b = 0; b < listener.blocks.size(); ++b) {
    EXPECT_EQ(listener.blocks[b].inputTime, static_cast<ClockTime>(b) * 100);
  }
  // The last frame rendered before the hold, at 999 plus the delay of 300: what was queued
  // survives the hold.
  EXPECT_EQ(device.heard()[2 * 1299], 1299.0f);
}

TEST(SimulatedDevice, RecordsTheWantsAndSaysTheNoticeItWasGiven) {
  SimulatedDevice device;
  EXPECT_FALSE(device.streamsWanted(StreamUser::kRecorder));
  device.setStreamsWanted(StreamUser::kRecorder, true);
  // Repeating a want that is already set does not count as a change, so wantChanges() stays at 1.
  device.setStreamsWanted(StreamUser::kRecorder, true);
  EXPECT_TRUE(device.streamsWanted(StreamUser::kRecorder));
  EXPECT_FALSE(device.streamsWanted(StreamUser::kPlayer));
  EXPECT_EQ(device.wantChanges(), 1);
  EXPECT_EQ(device.notice(), DeviceNotice::kNone);
  device.setNotice(DeviceNotice::kLost);
  EXPECT_EQ(device.notice(), DeviceNotice::kLost);
}

TEST(SimulatedDevice, DiscardSilencesWhatWasQueued) {
  SimulatedDevice device({.blockFrames = 100, .outputDelay = 300, .inputDelay = 200});
  RampRenderer renderer;
  device.setRenderer(&renderer);
  device.advance(1000);
  // The renderer goes first: left in place, it would fill the frames from 1300 on during the next
  // advance(). The discard then clears the queued 1000 to 1299.
  device.setRenderer(nullptr);
  device.discardQueuedPlayback();
  device.advance(500);
  for (Frames t = 1000; t < 1500; ++t) ASSERT_EQ(device.heard()[2 * t], 0.0f);
  // Frame 999 lies just before the clock at the discard, so what was already heard stays in the
  // log.
  EXPECT_EQ(device.heard()[2 * 999], 999.0f);
}

}  // namespace
}  // namespace audio

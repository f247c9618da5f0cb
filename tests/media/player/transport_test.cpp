#include "media/player/transport.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "audio/simulated_device.h"
#include "tests/media/player/first_write_latch.h"
#include "tests/media/player/player_fixture.h"
#include "tests/support/wait_until.h"

namespace media {
namespace {

using audio::ClockTime;
using audio::Frames;
using testing::appendSignature;
using testing::heardSignature;

constexpr Frames kBlock = 256;
constexpr Frames kDelay = 1000;

// A transport on a simulated device, with an accompaniment the test decodes by hand.
class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : device_({.blockFrames = kBlock, .outputDelay = kDelay}) {
    transport_.setSource(audio_);
    device_.setRenderer(&transport_);
    device_.advance(4 * kBlock);
  }
  ~TransportTest() override { device_.setRenderer(nullptr); }

  // Plays from `from` the way the player does: heard from now + outputDelay.
  ClockTime playFrom(Frames from) {
    const ClockTime now = device_.now();
    transport_.run(from, now + device_.outputDelay());
    return now + device_.outputDelay();
  }
  float heardLeft(ClockTime t) const { return device_.heard()[static_cast<size_t>(2 * t)]; }
  float heardRight(ClockTime t) const { return device_.heard()[static_cast<size_t>(2 * t + 1)]; }
  Frames position() const { return transport_.position(device_.now()); }

  // The heard stream from `from` to the device's now is frame `first`, `first` + 1, ...
  void expectHeardRun(ClockTime from, ClockTime to, Frames first) const {
    for (ClockTime t = from; t < to; ++t) {
      const Frames frame = first + (t - from);
      ASSERT_EQ(heardLeft(t), heardSignature(frame, 0)) << "at " << t << ", frame " << frame;
      ASSERT_EQ(heardRight(t), heardSignature(frame, 1)) << "at " << t << ", frame " << frame;
    }
  }
  void expectSilence(ClockTime from, ClockTime to) const {
    for (ClockTime t = from; t < to; ++t) {
      ASSERT_EQ(heardLeft(t), 0.0f) << "at " << t;
      ASSERT_EQ(heardRight(t), 0.0f) << "at " << t;
    }
  }
  // The first instant in [from, to) at which anything is heard; `to` if none.
  ClockTime firstSound(ClockTime from, ClockTime to) const {
    for (ClockTime t = from; t < to; ++t) {
      if (heardLeft(t) != 0.0f) return t;
    }
    return to;
  }

  audio::SimulatedDevice device_;
  std::shared_ptr<DecodedAudio> audio_ = std::make_shared<DecodedAudio>();
  Transport transport_;
};

TEST_F(TransportTest, FromTheCommandedFrameAtTheCommandedInstantAndSilenceBefore) {
  appendSignature(*audio_, 0, 20000);
  audio_->finish();
  const ClockTime commandedAt = device_.now();
  const ClockTime startAt = playFrom(3000);

  EXPECT_EQ(position(), 3000);
  EXPECT_TRUE(transport_.running(device_.now()));
  device_.advance(20 * kBlock);
  expectSilence(commandedAt, startAt);
  expectHeardRun(startAt, device_.now(), 3000);
  EXPECT_EQ(position(), 3000 + device_.now() - startAt);
  EXPECT_EQ(transport_.position(startAt - 1), 3000);
  EXPECT_EQ(transport_.position(startAt + 7), 3007);
}

// The accompaniment's time line is the take's: frames that have not been decoded yet (a stalled
// stream, or a position beyond what has arrived) are heard as silence while the position runs
// on, and once they arrive the frame the time line has reached is what is heard.
TEST_F(TransportTest, KeepsTimeThroughFramesNotDecodedYet) {
  const struct {
    const char* name;
    Frames decoded;  // before playing
    Frames from;
  } cases[] = {{"decoding falls behind", 5000, 0},
               {"nothing decoded yet", 0, 0},
               {"a position beyond the decoded frames", 10000, 50000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    audio_ = std::make_shared<DecodedAudio>();
    transport_.setSource(audio_);
    appendSignature(*audio_, 0, c.decoded);
    const ClockTime startAt = playFrom(c.from);
    device_.advance(40 * kBlock);

    EXPECT_EQ(position(), c.from + device_.now() - startAt);
    EXPECT_TRUE(transport_.running(device_.now()));
    EXPECT_TRUE(transport_.starved(device_.now()));
    const ClockTime decodedUntil = startAt + std::max<Frames>(0, c.decoded - c.from);
    expectHeardRun(startAt, decodedUntil, c.from);
    expectSilence(decodedUntil, device_.now() + kDelay);

    appendSignature(*audio_, c.decoded, c.from + 100000);
    const ClockTime arrivedAt = device_.now() + kDelay;  // the first instant not rendered yet
    device_.advance(10 * kBlock);
    EXPECT_FALSE(transport_.starved(device_.now()));
    expectSilence(decodedUntil, arrivedAt);
    expectHeardRun(arrivedAt, device_.now() + kDelay, c.from + (arrivedAt - startAt));
    EXPECT_EQ(position(), c.from + device_.now() - startAt);
  }
}

// An automatic start has no take to keep time with: it waits for its first frames, and starts
// with them at the first instant they can be heard.
TEST_F(TransportTest, ARunOnceDecodedWaitsForEnoughFramesAndStartsWithThem) {
  const ClockTime commandedAt = device_.now();
  transport_.runOnceDecoded(0, commandedAt + kDelay);
  device_.advance(20 * kBlock);
  EXPECT_EQ(position(), 0);
  EXPECT_TRUE(transport_.running(device_.now()));

  // A few frames are not enough to start: that would stutter.
  appendSignature(*audio_, 0, Transport::kStartFrames - 1);
  device_.advance(4 * kBlock);
  EXPECT_EQ(position(), 0);

  appendSignature(*audio_, Transport::kStartFrames - 1, 30000);
  const ClockTime before = device_.now();
  device_.advance(10 * kBlock);
  const ClockTime startedAt = firstSound(commandedAt, device_.now() + kDelay);
  EXPECT_EQ(startedAt, before + kDelay);
  expectSilence(commandedAt, startedAt);
  expectHeardRun(startedAt, device_.now() + kDelay, 0);
  EXPECT_EQ(position(), device_.now() - startedAt);
  EXPECT_EQ(transport_.position(startedAt - 1), 0);
}

TEST_F(TransportTest, AtTheEndPlaybackHaltsAndThePositionRestsOnTheLastFrame) {
  appendSignature(*audio_, 0, 10007);
  audio_->finish();
  const ClockTime startAt = playFrom(9000);
  device_.advance(20 * kBlock);

  EXPECT_EQ(position(), 10007);
  EXPECT_FALSE(transport_.running(device_.now()));
  expectHeardRun(startAt, startAt + 1007, 9000);
  expectSilence(startAt + 1007, device_.now() + kDelay);
  // Until the last frame has been heard, it is still playing.
  EXPECT_TRUE(transport_.running(startAt + 1006));
  EXPECT_EQ(transport_.position(startAt + 1006), 10006);
}

TEST_F(TransportTest, AHeldPositionPastWhereDecodingEndsComesToRestAtTheEnd) {
  appendSignature(*audio_, 0, 10000);
  playFrom(50000);
  device_.advance(4 * kBlock);
  audio_->finish();
  EXPECT_EQ(position(), 10000);
  EXPECT_FALSE(transport_.running(device_.now()));
  device_.advance(4 * kBlock);
  EXPECT_EQ(position(), 10000);
  expectSilence(0, device_.now() + kDelay);
}

TEST_F(TransportTest, HaltFreezesAStarvedRunAndANewCommandOverridesIt) {
  appendSignature(*audio_, 0, 2000);
  playFrom(0);
  device_.advance(20 * kBlock);
  ASSERT_TRUE(transport_.starved(device_.now()));
  transport_.halt(1234);
  EXPECT_EQ(position(), 1234);
  EXPECT_FALSE(transport_.running(device_.now()));
  device_.advance(4 * kBlock);
  EXPECT_EQ(position(), 1234);

  appendSignature(*audio_, 2000, 20000);
  const ClockTime startAt = playFrom(100);
  device_.advance(10 * kBlock);
  expectHeardRun(startAt, device_.now(), 100);
}

TEST_F(TransportTest, WithoutASourceNothingIsHeardAndThePositionIsZero) {
  transport_.setSource(nullptr);
  playFrom(500);
  device_.advance(10 * kBlock);
  EXPECT_EQ(position(), 0);
  EXPECT_FALSE(transport_.running(device_.now()));
  expectSilence(0, device_.now() + kDelay);
}

// The audio thread renders without pause while the UI swaps and frees accompaniments: the
// render must never read one after it was freed (AddressSanitizer reports it if it does).
// The render is held inside its read of the old accompaniment (at its first write into the
// block, once it has taken the source) while the UI swaps in another and lets go of the old
// one's last reference. The swap must not return, and so must not free the old one, until the
// render is done with it: a swap that did not wait would free it under the render, which
// AddressSanitizer reports as soon as the render goes on.
TEST(TransportThreads, SourcesSwappedAndFreedWhileTheAudioThreadRenders) {
  testing::FirstWriteLatch block;
  if (!block.ready()) GTEST_SKIP() << "no latch on a page: " << block.why();
  const auto frames = static_cast<Frames>(block.bytes() / sizeof(float) / audio::kPlaybackChannels);
  Transport transport;
  {
    auto old = std::make_shared<DecodedAudio>();
    appendSignature(*old, 0, frames);
    old->finish();
    transport.setSource(old);
  }  // the transport holds the last reference
  transport.run(0, 0);
  std::thread audioThread([&] { transport.render(block.floats(), frames, 0); });
  if (!block.waitUntilHeld(std::chrono::seconds(10))) {
    audioThread.join();
    FAIL() << "the render never wrote into its block";
  }

  std::atomic<bool> swapped{false};
  std::thread uiThread([&] {
    auto next = std::make_shared<DecodedAudio>();
    appendSignature(*next, frames, 2 * frames);
    next->finish();
    transport.setSource(next);
    swapped.store(true);
  });
  // The swap either returns, or waits: the UI thread then spends its time in the swap's wait,
  // the only place where it can spend much. Time it has run, not time passed, shows it got
  // there however slow or busy the machine.
  clockid_t uiClock;
  ASSERT_EQ(pthread_getcpuclockid(uiThread.native_handle(), &uiClock), 0);
  const auto uiRanFor = [&] {
    timespec t{};
    clock_gettime(uiClock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const bool waited = test_support::waitUntil(
      [&] { return swapped.load() || uiRanFor() >= std::chrono::milliseconds(50); },
      std::chrono::seconds(60));
  const bool swappedWhileHeld = swapped.load();
  block.release();
  audioThread.join();
  uiThread.join();
  EXPECT_TRUE(waited) << "the UI thread never got to run";
  EXPECT_FALSE(swappedWhileHeld) << "the swap returned while the render still read the old source";
  // The held block is the old accompaniment's, whole.
  for (Frames i = 0; i < frames; ++i) ASSERT_EQ(block.floats()[2 * i], heardSignature(i, 0)) << i;
}

// Many swaps under a render that runs all the while: whatever it plays is silence or frames of
// the accompaniments, never garbage.
TEST(TransportThreads, ManySwapsUnderARunningRenderPlayOnlyTheirFrames) {
  Transport transport;
  std::atomic<bool> done{false};
  std::atomic<Frames> badSamples{0};
  std::thread audioThread([&] {
    std::vector<float> out(2 * 128);
    ClockTime heardAt = 0;
    while (!done.load()) {
      transport.render(out.data(), 128, heardAt);
      heardAt += 128;
      for (Frames i = 0; i < 128; ++i) {
        const float s = out[2 * i];
        // Silence, or some frame of the signature: never garbage.
        bool known = s == 0.0f;
        for (Frames f = 0; !known && f < 512; ++f) known = s == heardSignature(f, 0);
        if (!known) badSamples.fetch_add(1);
      }
    }
  });
  for (int round = 0; round < 300; ++round) {
    auto audio = std::make_shared<DecodedAudio>();
    appendSignature(*audio, 0, 512);
    audio->finish();
    transport.setSource(audio);
    transport.run(0, 0);
    audio.reset();  // the transport holds the last reference
    std::this_thread::yield();
  }
  transport.setSource(nullptr);
  done.store(true);
  audioThread.join();
  EXPECT_EQ(badSamples.load(), 0);
}

}  // namespace
}  // namespace media

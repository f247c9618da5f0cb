#include "media/player/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "audio/simulated_device.h"
#include "tests/media/player/player_fixture.h"

namespace media {
namespace {

using audio::ClockTime;
using audio::Frames;
using test::appendSignature;
using test::heardSignature;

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

TEST_F(TransportTest, HoldsWhereDecodingFallsBehindAndGoesOnFromThatFrame) {
  appendSignature(*audio_, 0, 5000);
  const ClockTime startAt = playFrom(0);
  device_.advance(40 * kBlock);  // far past the decoded frames

  // Held on the first missing frame, in silence, still running.
  EXPECT_EQ(position(), 5000);
  EXPECT_TRUE(transport_.running(device_.now()));
  expectHeardRun(startAt, startAt + 5000, 0);
  const ClockTime heldFrom = startAt + 5000;
  expectSilence(heldFrom, device_.now());

  // A few frames more are not enough to go on: that would stutter.
  appendSignature(*audio_, 5000, 5000 + Transport::kResumeFrames - 1);
  device_.advance(4 * kBlock);
  EXPECT_EQ(position(), 5000);
  expectSilence(heldFrom, device_.now());

  appendSignature(*audio_, 5000 + Transport::kResumeFrames - 1, 30000);
  const ClockTime before = device_.now();
  device_.advance(10 * kBlock);
  // It goes on from the held frame at the first instant it can still be heard, and the position
  // follows what is heard.
  const ClockTime resumedAt = firstSound(heldFrom, device_.now() + kDelay);
  EXPECT_EQ(resumedAt, before + kDelay);
  expectSilence(heldFrom, resumedAt);
  expectHeardRun(resumedAt, device_.now() + kDelay, 5000);
  EXPECT_EQ(position(), 5000 + device_.now() - resumedAt);
  EXPECT_EQ(transport_.position(resumedAt - 1), 5000);
}

TEST_F(TransportTest, APositionBeyondTheDecodedFramesWaitsForThem) {
  appendSignature(*audio_, 0, 10000);
  transport_.halt(50000);
  EXPECT_EQ(position(), 50000);
  playFrom(50000);
  device_.advance(20 * kBlock);
  EXPECT_EQ(position(), 50000);
  EXPECT_EQ(firstSound(0, device_.now() + kDelay), device_.now() + kDelay);

  appendSignature(*audio_, 10000, 60000);
  const ClockTime before = device_.now();
  device_.advance(10 * kBlock);
  expectSilence(0, before + kDelay);
  expectHeardRun(before + kDelay, device_.now() + kDelay, 50000);
  EXPECT_EQ(position(), 50000 + device_.now() - before - kDelay);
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

TEST_F(TransportTest, HaltFreezesAndANewCommandOverridesAHold) {
  appendSignature(*audio_, 0, 2000);
  playFrom(0);
  device_.advance(20 * kBlock);
  ASSERT_EQ(position(), 2000);  // held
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
TEST(TransportThreads, SourcesSwappedAndFreedWhileTheAudioThreadRenders) {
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

// The render never waits for the disk: the pages of the decoded accompaniment a few seconds
// ahead of where it plays, and of where the UI sends it, are in memory and mapped before it gets
// there, and stay so when the system pushes pages out (as memory pressure does); what was played
// is let go of. Checked with the system's own view of the pages (mincore, and the process's page
// table), not by timing.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "media/player/decoded_audio.h"
#include "media/player/transport.h"
#include "tests/media/player/page_residency.h"
#include "tests/media/player/player_fixture.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wait_until.h"

namespace media {
namespace {

using audio::ClockTime;
using audio::Frames;

constexpr std::size_t kFrameBytes = 2 * sizeof(std::int16_t);
constexpr Frames kLength = 60 * audio::kRate;
constexpr Frames kBlock = 1024;
constexpr auto kPatience = std::chrono::seconds(20);

// Appends frames [0, length) of the signature in the decoder's pieces.
void decode(DecodedAudio& audio, Frames length) {
  constexpr Frames kPiece = 1 << 16;
  for (Frames at = 0; at < length; at += kPiece)
    testing::appendSignature(audio, at, std::min(length, at + kPiece));
  audio.finish();
}

// An accompaniment in a file on disk (where /tmp may be memory, whose pages never go out), and
// a transport that plays it.
class ReadAheadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_ = std::make_shared<DecodedAudio>(DecodedAudio::kMaxFrames,
                                            TemporaryStorage{.folders = {folder_.path().string()}});
  }

  // All of the frames [from, from + count) that exist, in memory and mapped into the process.
  bool inMemory(Frames from, Frames count) const {
    count = std::min(count, audio_->available() - from);
    const std::size_t bytes = static_cast<std::size_t>(count) * kFrameBytes;
    const long pages = testing::pagesOf(audio_->frame(from), bytes);
    return testing::residentPages(audio_->frame(from), bytes) == pages &&
           testing::mappedPages(audio_->frame(from), bytes) == pages;
  }
  long mapped(Frames from, Frames to) const {
    return testing::mappedPages(audio_->frame(from),
                                static_cast<std::size_t>(to - from) * kFrameBytes);
  }
  // Pushes every page of the accompaniment out of memory that the system lets go.
  void pushOut() const {
    ASSERT_TRUE(testing::pushOut(audio_->frame(0),
                                 static_cast<std::size_t>(audio_->available()) * kFrameBytes))
        << std::strerror(errno);
  }
  // Skips the test where the pages cannot be pushed out at all (memory, or an old system).
  void pushOutOrSkip() {
    const auto bytes = static_cast<std::size_t>(audio_->available()) * kFrameBytes;
    if (!testing::pushOut(audio_->frame(0), bytes)) {
      GTEST_SKIP() << "the system does not push pages out: " << std::strerror(errno);
    }
    if (testing::residentPages(audio_->frame(0), bytes) ==
        testing::pagesOf(audio_->frame(0), bytes))
      GTEST_SKIP() << "the pages stay in memory when pushed out (" << folder_.path() << ")";
  }

  test_support::TemporaryFolder folder_{"belmirra-read-ahead", "/var/tmp"};
  std::shared_ptr<DecodedAudio> audio_;
  Transport transport_;
};

// A play, a seek forwards and one back, each to pages pushed out: the first second there is in
// memory when the command returns, before any render can reach it; the seconds after follow at
// once; and pushed out again, they stay.
TEST_F(ReadAheadTest, WhereTheRenderIsSentIsInMemoryBeforeItGetsThere) {
  decode(*audio_, kLength);
  transport_.setSource(audio_);
  pushOutOrSkip();
  if (IsSkipped()) return;
  // Forwards, and back to where nothing was kept (the start is: the source was sent there).
  for (const Frames to : {23 * audio::kRate + 4111, 47 * audio::kRate + 77, 9 * audio::kRate + 3}) {
    SCOPED_TRACE(to);
    pushOut();
    ASSERT_FALSE(inMemory(to + DecodedAudio::kResidentAtOnce, audio::kRate))
        << "the pages were not pushed out";
    transport_.run(to, 0);
    EXPECT_TRUE(inMemory(to, DecodedAudio::kResidentAtOnce));
    EXPECT_TRUE(test_support::waitUntil([&] { return inMemory(to, DecodedAudio::kResidentAhead); },
                                        kPatience));
    pushOut();
    EXPECT_TRUE(inMemory(to, DecodedAudio::kResidentAhead)) << "pushed out under pressure";
  }
}

// A render that plays on, as the audio thread does, with the pages pushed out every half second:
// every block it reads is in memory and mapped when it reads it, the read-ahead keeps seconds
// ahead of it, and what it played is let go of.
TEST_F(ReadAheadTest, ThePagesAheadFollowTheRenderAndThosePlayedAreLetGo) {
  decode(*audio_, kLength);
  transport_.setSource(audio_);
  pushOutOrSkip();
  if (IsSkipped()) return;
  const Frames start = 2 * audio::kRate + 311;
  transport_.run(start, 0);
  std::vector<float> out(2 * kBlock);
  ClockTime heardAt = 0;
  constexpr Frames kStep = 24 * kBlock;  // half a second
  constexpr Frames kPlayed = 30 * audio::kRate;
  for (Frames played = 0; played < kPlayed; played += kStep) {
    const Frames at = start + played;
    // Looked at between blocks: a read-ahead that did not follow shows here, within the wait.
    ASSERT_TRUE(test_support::waitUntil([&] { return inMemory(at, 4 * audio::kRate); }, kPatience))
        << "at " << at;
    pushOut();
    // Held there, not merely left cached.
    const auto ahead = static_cast<std::size_t>(4 * audio::kRate) * kFrameBytes;
    ASSERT_EQ(testing::lockedPages(audio_->frame(at), ahead),
              testing::pagesOf(audio_->frame(at), ahead))
        << "at " << at;
    for (Frames done = 0; done < kStep; done += kBlock) {
      ASSERT_TRUE(inMemory(at + done, kBlock)) << "at " << at + done;
      transport_.render(out.data(), kBlock, heardAt);
      heardAt += kBlock;
      ASSERT_EQ(out[0], testing::heardSignature(at + done, 0)) << "at " << at + done;
    }
  }
  // Played: let go of, but the window around the place the play started from, where a stop or
  // a retake sends the render next, and the second just played.
  // (The windows' ends lie on steps of up to 1.4 s.)
  const Frames playedTo = start + kPlayed - 3 * audio::kRate;
  const Frames heldAtStart = start + DecodedAudio::kResidentAhead + 3 * audio::kRate / 2;
  EXPECT_TRUE(
      test_support::waitUntil([&] { return mapped(heldAtStart, playedTo) == 0; }, kPatience))
      << mapped(heldAtStart, playedTo) << " pages played stay mapped";
  // Nothing reads it any more: all of it is let go.
  transport_.setSource(nullptr);
  EXPECT_EQ(mapped(0, kLength), 0);
}

// The decoder appends where the render is sent (an automatic start, or a play that caught up
// with a slow source): those frames are in memory and mapped before they can be played.
TEST_F(ReadAheadTest, FramesDecodedWhereTheRenderWaitsAreInMemoryWhenPublished) {
  transport_.setSource(audio_);
  transport_.runOnceDecoded(0, 0);
  for (Frames at = 0; at < 3 * audio::kRate; at += 4800 + 17) {
    testing::appendSignature(*audio_, at, at + 4800 + 17);
    ASSERT_TRUE(inMemory(0, audio_->available())) << "decoded to " << audio_->available();
  }
}

}  // namespace
}  // namespace media

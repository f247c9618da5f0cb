// The take writer driven directly with capture blocks and stamps, as a device would deliver.
#include "media/recorder/take_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <vector>

namespace media::testing {
namespace {

using audio::ClockTime;
using audio::Frames;

TEST(TakeWriter, FloatTo16BitRoundsToNearestAndClamps) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{0.0f, 0},
                        {1.0f, 32767},
                        {-1.0f, -32768},
                        {2.0f, 32767},
                        {-3.0f, -32768},
                        {0.5f, 16384},
                        {1.4f / 32768, 1},
                        {1.6f / 32768, 2},
                        {-1.6f / 32768, -2},
                        {2.5f / 32768, 2},
                        {-2.5f / 32768, -2},
                        {32766.5f / 32768, 32766},
                        {std::numeric_limits<float>::infinity(), 32767},
                        {-std::numeric_limits<float>::infinity(), -32768},
                        {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const Case& c : cases) EXPECT_EQ(TakeWriter::toSample(c.in), c.out) << c.in;
}

constexpr Frames kBlock = 480;
constexpr ClockTime kBegin = 10 * kBlock;

// A different value at every input frame, so a frame placed one off is seen.
float signal(Frames n) {
  return static_cast<float>(static_cast<int>((n * 7919) % 40001) - 20000) / 32768.0f;
}

// Feeds `seconds` of blocks of the signal, stamped by `stamp(captured)`, into one pass from
// the start of the take; says whether it was ever resampled.
bool feed(TakeWriter& writer, double seconds, const std::function<ClockTime(Frames)>& stamp) {
  writer.beginPass(0, kBegin);
  std::vector<float> block(kBlock);
  bool resampled = false;
  for (Frames captured = 0; captured < static_cast<Frames>(seconds * audio::kRate);
       captured += kBlock) {
    for (Frames i = 0; i < kBlock; ++i) block[i] = signal(captured + i);
    writer.place(block.data(), kBlock, stamp(captured));
    resampled = resampled || writer.resampling();
  }
  return resampled;
}

// The offset k for which the take is the captured signal from input frame p + k on, frame for
// frame throughout; none when no single offset within `search` frames fits.
std::optional<Frames> contiguousOffset(const Take& take, Frames search) {
  for (Frames k = kBegin - search; k <= kBegin + search; ++k) {
    if (k < 0) continue;
    bool fits = true;
    for (Frames p = 0; fits && p < take.size(); ++p) {
      fits = take.at(p) == TakeWriter::toSample(signal(p + k));
    }
    if (fits) return k;
  }
  return std::nullopt;
}

struct OneClockCase {
  const char* name;
  Frames jitter;     // stamps off their instant by up to this, either way (frames)
  Frames jump;       // now and then stamps fall behind by this and come back (frames)
  int jumpBlocks;    // for this many blocks
  Frames tolerance;  // how far the take may sit from the stamps (the first stamp's own noise)
};

void PrintTo(const OneClockCase& c, std::ostream* os) { *os << c.name; }

class OneClock : public ::testing::TestWithParam<OneClockCase> {};

// An input on the playback clock whose stamps are noisy: whatever they do, nothing is resampled
// and the take is the captured signal bit for bit, in one piece.
TEST_P(OneClock, PlacesBitExact) {
  const OneClockCase& c = GetParam();
  std::mt19937 random(11);
  std::uniform_int_distribution<Frames> noise(-c.jitter, c.jitter);
  Take take;
  TakeWriter writer(take);
  const bool resampled = feed(writer, 60.0, [&](Frames captured) {
    const Frames block = captured / kBlock;
    // Every 3.7 s. (A stamp ahead is lost audio, which the step tests below cover.)
    const Frames jump = block % 370 < c.jumpBlocks ? -c.jump : 0;
    return captured + noise(random) + jump;
  });
  writer.endPass(60 * audio::kRate);
  writer.finishEndedPasses();
  EXPECT_FALSE(resampled);
  ASSERT_GT(take.size(), 59 * audio::kRate);
  const std::optional<Frames> k = contiguousOffset(take, c.tolerance);
  ASSERT_TRUE(k.has_value()) << "the take is not the captured signal in one piece";
  if (c.tolerance == 0) {
    EXPECT_EQ(*k, kBegin);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, OneClock,
    ::testing::Values(
        // Stamps that wander by up to half a millisecond either way (a device's smoothed line;
        // a stamp further ahead is audio the stream lost, which the step tests cover).
        OneClockCase{"Jitter", 24, 0, 0, 24},
        // Stamps that fall behind by a quantum (1024, 512 and 256 frames) for a few blocks.
        OneClockCase{"JumpOfAQuantumAndBack", 0, 1024, 3, 0},
        OneClockCase{"JumpOfHalfAQuantumForTenBlocks", 0, 512, 10, 0},
        OneClockCase{"JumpsAndJitter", 24, 256, 2, 24}),
    [](const auto& info) { return std::string(info.param.name); });

// Stamps that move once and stay (the backend refining its latency, or a lost block): the take
// moves with them at once, leaving silence, and is the captured signal exactly on both sides.
TEST(TakeWriter, FollowsAStepThatStaysWithoutResampling) {
  constexpr Frames kStepAt = 10 * audio::kRate;
  for (const Frames step : {Frames{30}, Frames{480}, Frames{-200}}) {
    Take take;
    TakeWriter writer(take);
    const bool resampled = feed(
        writer, 20.0, [&](Frames captured) { return captured + (captured >= kStepAt ? step : 0); });
    EXPECT_FALSE(resampled) << step;
    const Frames stepPosition = kStepAt - kBegin;
    for (Frames p = 0; p < stepPosition + std::min<Frames>(0, step); ++p) {
      ASSERT_EQ(take.at(p), TakeWriter::toSample(signal(p + kBegin))) << step << " at " << p;
    }
    for (Frames p = stepPosition; p < stepPosition + step; ++p) {
      ASSERT_EQ(take.at(p), 0) << step << " at " << p;
    }
    for (Frames p = stepPosition + step; p < take.size(); ++p) {
      ASSERT_EQ(take.at(p), TakeWriter::toSample(signal(p + kBegin - step))) << step << " at " << p;
    }
  }
}

}  // namespace
}  // namespace media::testing

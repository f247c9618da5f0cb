#include "audio/capture_block_placer.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using audio::CaptureBlockPlacer;
using audio::ClockTime;
using audio::Frames;
using audio::kCaptureChannels;

// A capture listener that hands each block to `receive`.
template <typename Receive>
struct ListenerOf final : audio::CaptureListener {
  explicit ListenerOf(Receive r) : receive(std::move(r)) {}
  void captured(const float* in, Frames frames, ClockTime inputTime) noexcept override {
    receive(in, frames, inputTime);
  }
  Receive receive;
};

constexpr Frames kPeriod = 256;
constexpr ClockTime kBase = 10'000;

// A stream of blocks as a graph delivers them: frame f of the stream carries the value f, and
// reached the input at its true instant; each block comes with the stamp its callback read.
struct Delivered {
  std::map<ClockTime, float> frames;  // instant -> value
  std::vector<ClockTime> starts;      // the instant of each delivery, in order
  int overlaps = 0;                   // frames delivered twice at one instant
};

struct Case {
  std::string name;
  int blocks;
  Frames blockFrames;
  Frames capacity;
  std::vector<int> lateBlocks;  // blocks whose callback read the next cycle's time
  int lostBefore;               // the graph lost one cycle before this block; -1: none
  std::vector<int> earlyBlocks = {};  // blocks whose callback read the previous cycle's time
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CaptureBlockPlacerCases : public testing::TestWithParam<Case> {};

TEST_P(CaptureBlockPlacerCases, EveryFrameLandsAtItsTrueInstant) {
  const Case& c = GetParam();
  CaptureBlockPlacer placer(c.capacity, 4, c.blockFrames);
  Delivered out;
  ListenerOf deliver([&](const float* in, Frames frames, ClockTime at) {
    out.starts.push_back(at);
    for (Frames i = 0; i < frames; ++i) {
      if (!out.frames.emplace(at + i, in[i * kCaptureChannels]).second) ++out.overlaps;
      EXPECT_EQ(in[i * kCaptureChannels + 1], -in[i * kCaptureChannels]);
    }
  });
  // The true instant of stream frame f: after the lost cycle, a period later.
  const auto trueInstant = [&](Frames f) {
    const bool afterLoss = c.lostBefore >= 0 && f >= c.lostBefore * c.blockFrames;
    return kBase + f + (afterLoss ? kPeriod : 0);
  };
  std::vector<float> block(static_cast<std::size_t>(c.blockFrames * kCaptureChannels));
  for (int b = 0; b < c.blocks; ++b) {
    const Frames first = b * c.blockFrames;
    for (Frames i = 0; i < c.blockFrames; ++i) {
      block[static_cast<std::size_t>(i * kCaptureChannels)] = static_cast<float>(first + i);
      block[static_cast<std::size_t>(i * kCaptureChannels + 1)] = -static_cast<float>(first + i);
    }
    bool late = false;
    for (int l : c.lateBlocks) late = late || l == b;
    bool early = false;
    for (int e : c.earlyBlocks) early = early || e == b;
    placer.add(block.data(), c.blockFrames,
               trueInstant(first) + (late ? kPeriod : 0) - (early ? kPeriod : 0), deliver);
  }
  placer.flush(deliver);

  EXPECT_EQ(out.overlaps, 0);
  ASSERT_EQ(static_cast<Frames>(out.frames.size()), c.blocks * c.blockFrames);
  for (const auto& [at, value] : out.frames) {
    ASSERT_EQ(at, trueInstant(static_cast<Frames>(value))) << "frame " << value;
  }
  for (std::size_t i = 1; i < out.starts.size(); ++i) EXPECT_GT(out.starts[i], out.starts[i - 1]);
}

INSTANTIATE_TEST_SUITE_P(
    LateAndLostCycles, CaptureBlockPlacerCases,
    testing::Values(Case{"Steady", 20, kPeriod, 8 * kPeriod, {}, -1},
                    Case{"OneLateCallback", 20, kPeriod, 8 * kPeriod, {7}, -1},
                    Case{"ThreeLateInARow", 20, kPeriod, 8 * kPeriod, {7, 8, 9}, -1},
                    Case{"TheFirstBlockLate", 20, kPeriod, 8 * kPeriod, {0, 1}, -1},
                    Case{"ALostCycleStaysLost", 20, kPeriod, 8 * kPeriod, {}, 9},
                    Case{"ALostCycleThenALateOne", 20, kPeriod, 8 * kPeriod, {12}, 9},
                    Case{"BlocksWrapAroundTheHold", 30, 300, 1000, {4, 11}, 20},
                    // After a stall, one callback takes two blocks by the time of the cycle
                    // before the newest; the next callback is on time again.
                    Case{"TwoBlocksByThePreviousCycle", 20, kPeriod, 8 * kPeriod, {}, -1, {7, 8}},
                    Case{"LateThenEarly", 20, kPeriod, 8 * kPeriod, {6}, -1, {9}},
                    Case{"EarlyLongAfterALoss", 30, kPeriod, 8 * kPeriod, {}, 9, {20}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Late for longer than the placer waits, the blocks go out a period late; the first block on
// time brings the place back, so the error does not carry on through the take.
TEST(CaptureBlockPlacer, ALateRunLongerThanTheWaitDoesNotShiftWhatFollows) {
  CaptureBlockPlacer placer(64 * kPeriod, 2, kPeriod);
  std::vector<std::pair<ClockTime, float>> out;
  ListenerOf deliver([&](const float* in, Frames frames, ClockTime at) {
    for (Frames i = 0; i < frames; ++i) out.emplace_back(at + i, in[i * kCaptureChannels]);
  });
  std::vector<float> block(static_cast<std::size_t>(kPeriod * kCaptureChannels));
  for (int b = 0; b < 12; ++b) {
    for (Frames i = 0; i < kPeriod; ++i)
      block[static_cast<std::size_t>(i * kCaptureChannels)] = static_cast<float>(b * kPeriod + i);
    const bool late = b >= 3 && b < 7;
    placer.add(block.data(), kPeriod, kBase + b * kPeriod + (late ? kPeriod : 0), deliver);
  }
  placer.flush(deliver);
  for (const auto& [at, value] : out) {
    if (value >= 8 * kPeriod) {
      ASSERT_EQ(at, kBase + static_cast<ClockTime>(value));
    }
  }
}

// A block larger than the hold cannot wait; it goes out at once, after what was held.
TEST(CaptureBlockPlacer, ABlockLargerThanTheHoldGoesOutInOrder) {
  CaptureBlockPlacer placer(2 * kPeriod, 4, kPeriod);
  std::vector<ClockTime> starts;
  ListenerOf deliver([&](const float*, Frames, ClockTime at) { starts.push_back(at); });
  std::vector<float> small(static_cast<std::size_t>(kPeriod * kCaptureChannels));
  std::vector<float> large(static_cast<std::size_t>(4 * kPeriod * kCaptureChannels));
  placer.add(small.data(), kPeriod, kBase, deliver);
  placer.add(large.data(), 4 * kPeriod, kBase + kPeriod, deliver);
  placer.add(small.data(), kPeriod, kBase + 5 * kPeriod, deliver);
  placer.flush(deliver);
  EXPECT_EQ(starts, (std::vector<ClockTime>{kBase, kBase + kPeriod, kBase + 5 * kPeriod}));
}

}  // namespace

#include "audio/spsc_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace audio {
namespace {

TEST(SpscRing, KeepsOrderAcrossTheWrapAndRefusesWhatDoesNotFitWhole) {
  SpscRing<int> ring(8);
  ASSERT_EQ(ring.capacity(), 8u);
  int next = 0;
  int expected = 0;
  for (int round = 0; round < 5; ++round) {
    std::vector<int> items(5);
    for (int& item : items) item = next++;
    ASSERT_TRUE(ring.push(items));
    // Four more would not fit beside five: none of them goes in.
    std::vector<int> tooMany(4, -1);
    EXPECT_FALSE(ring.push(tooMany));
    EXPECT_EQ(ring.readable(), 5u);
    std::vector<int> out(5);
    std::vector<int> more(6);
    EXPECT_FALSE(ring.pop(more));  // only five are there
    ASSERT_TRUE(ring.pop(out));
    for (int item : out) EXPECT_EQ(item, expected++);
    EXPECT_EQ(ring.readable(), 0u);
  }
  int one = 0;
  EXPECT_FALSE(ring.pop(one));
}

TEST(SpscRing, CapacityRoundsUpToAPowerOfTwo) {
  EXPECT_EQ(SpscRing<float>(1000).capacity(), 1024u);
  EXPECT_EQ(SpscRing<float>(1024).capacity(), 1024u);
}

// One thread pushes a counting sequence in uneven pieces, the other pops it; every value must
// come through once, in order, whatever the interleaving. A side that finds the ring full (or
// empty) yields, so that on a machine with fewer free cores than threads the other side runs.
TEST(SpscRing, TwoThreadsPassASequenceIntact) {
  SpscRing<std::uint32_t> ring(64);
  constexpr std::uint32_t kCount = 200'000;
  std::thread producer([&] {
    std::uint32_t next = 0;
    std::vector<std::uint32_t> piece;
    while (next < kCount) {
      piece.clear();
      const std::uint32_t n = std::min<std::uint32_t>(1 + next % 13, kCount - next);
      for (std::uint32_t i = 0; i < n; ++i) piece.push_back(next + i);
      if (ring.push(piece)) {
        next += n;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::uint32_t expected = 0;
  std::vector<std::uint32_t> out;
  while (expected < kCount) {
    out.resize(std::min<std::size_t>(ring.readable(), 7));
    if (out.empty() || !ring.pop(out)) {
      std::this_thread::yield();
      continue;
    }
    for (std::uint32_t value : out) ASSERT_EQ(value, expected++);
  }
  producer.join();
}

}  // namespace
}  // namespace audio

/*
 * Runs one writer thread against one reader, with every stored value holding the same number in
 * all its fields, so that unequal fields betray a torn read.
 */
#include "audio/seqlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace audio {
namespace {

struct Wide {
  std::int64_t a, b, c, d, e;
};

// A reader never sees half of one write and half of another.
TEST(SeqLock, ReadersNeverSeeATornValue) {
  SeqLock<Wide> value(Wide{0, 0, 0, 0, 0});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::int64_t i = 1; i <= 200000; ++i) value.store({i, i, i, i, i});
    done.store(true);
  });
  std::int64_t torn = 0, last = 0, backwards = 0;
  while (!done.load()) {
    const Wide w = value.load();
    if (w.a != w.b || w.a != w.c || w.a != w.d || w.a != w.e) ++torn;
    // Reading the same value twice is fine; only a smaller one means the reader went back.
    if (w.a < last) ++backwards;
    last = w.a;
    Wide attempt{};
    // A failed attempt is not counted.
    if (value.tryLoad(attempt) && (attempt.a != attempt.e)) ++torn;
  }
  writer.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(value.load().e, 200000);
}

}  // namespace
}  // namespace audio

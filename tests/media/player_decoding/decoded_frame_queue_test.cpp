// The hand-over from the decoding thread to the converting one: pieces come out in order, a slow
// source's frames are not held back for a batch, and neither side is left waiting for good when
// the other ends or stops.
#include "media/player/decoded_frame_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace media {
namespace {

using std::chrono::milliseconds;
using Clock = DecodedFrameQueue::Clock;

// What a loaded machine may need for the other thread to get on; a fault shows as never.
constexpr milliseconds kPatience{5000};

constexpr int kMp3Frame = 1152;

// A stereo float frame, as an MP3 decoder gives it, whose first sample is `mark`.
FramePtr markedFrame(float mark) {
  FramePtr frame(av_frame_alloc());
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = 44100;
  frame->nb_samples = kMp3Frame;
  av_channel_layout_default(&frame->ch_layout, 2);
  EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
  reinterpret_cast<float*>(frame->data[0])[0] = mark;
  return frame;
}

float markOf(const AVFrame& frame) { return reinterpret_cast<const float*>(frame.data[0])[0]; }

// A frame's mark, or minus a silence's length.
float seen(const DecodedFrameQueue::Piece& piece) {
  return piece.frame != nullptr ? markOf(*piece.frame) : -static_cast<float>(piece.silence);
}

// Many times round the ring, with silences among the frames, the decoding side as fast as it
// goes and at first faster than the converting side: everything comes out once and in order.
TEST(DecodedFrameQueue, PiecesComeOutOnceAndInOrder) {
  DecodedFrameQueue queue;
  std::vector<float> handed;
  std::thread decoding([&] {
    for (int i = 0; i < 5000; ++i) {
      // Refused only once the converting side gave up on a fault below.
      if (i % 7 == 3) {
        if (!queue.pushSilence(100 + i)) break;
        handed.push_back(-static_cast<float>(100 + i));
      } else {
        FramePtr frame = markedFrame(static_cast<float>(i));
        if (!queue.push(*frame)) break;
        handed.push_back(static_cast<float>(i));
      }
    }
    queue.close();
  });
  std::vector<float> taken;
  // Taking from a full queue first: the decoding side waits for room and must be let on.
  std::this_thread::sleep_for(milliseconds(50));
  while (!queue.drained()) {
    const std::size_t count = queue.wait(Clock::now() + kPatience);
    if (count == 0 && !queue.drained()) {
      ADD_FAILURE() << "stuck after " << taken.size() << " pieces";
      queue.stop();
      break;
    }
    for (std::size_t i = 0; i < count; ++i) taken.push_back(seen(queue.piece(i)));
    queue.release(count);
  }
  decoding.join();
  EXPECT_EQ(taken, handed);
}

// A source that delivers slowly: what it gave is taken as soon as the decoding side is about to
// wait for more, and not before, so the converting side is not woken for every frame.
TEST(DecodedFrameQueue, AFewFramesWaitForABatchUnlessHurried) {
  DecodedFrameQueue queue;
  FramePtr frame = markedFrame(1.0f);
  const std::uint8_t* samples = frame->data[0];
  ASSERT_TRUE(queue.push(*frame));
  EXPECT_EQ(frame->data[0], nullptr);  // moved, not copied
  const auto before = Clock::now();
  ASSERT_EQ(queue.wait(before + milliseconds(20)), 1u);  // at the deadline, not at once
  EXPECT_GE(Clock::now() - before, milliseconds(20));
  EXPECT_EQ(queue.piece(0).frame->data[0], samples);
  queue.release(1);

  frame = markedFrame(2.0f);
  ASSERT_TRUE(queue.push(*frame));
  auto waiting =
      std::async(std::launch::async, [&] { return queue.wait(Clock::time_point::max()); });
  ASSERT_EQ(waiting.wait_for(milliseconds(50)), std::future_status::timeout);
  queue.hurry();
  ASSERT_EQ(waiting.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(waiting.get(), 1u);
  EXPECT_EQ(markOf(*queue.piece(0).frame), 2.0f);
  queue.release(1);
}

// Neither side waits for good: a converting side that stops (the accompaniment is full) lets go
// of a decoding side waiting for room, and an ending decoding side lets go of a converting side
// waiting for frames.
TEST(DecodedFrameQueue, AWaitingSideIsLetGoWhenTheOtherStopsOrEnds) {
  {
    SCOPED_TRACE("the converting side stops while the decoding side waits for room");
    DecodedFrameQueue queue;
    auto decoding = std::async(std::launch::async, [&] {
      for (int i = 0;; ++i) {
        FramePtr frame = markedFrame(static_cast<float>(i));
        if (!queue.push(*frame)) return i;
      }
    });
    // Full at its room's worth of samples; the decoding side then waits.
    ASSERT_EQ(decoding.wait_for(milliseconds(100)), std::future_status::timeout);
    queue.stop();
    ASSERT_EQ(decoding.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(static_cast<std::size_t>(decoding.get()),
              DecodedFrameQueue::kCapacitySamples / (2 * kMp3Frame) + 1);
    EXPECT_FALSE(queue.pushSilence(10));
  }
  {
    SCOPED_TRACE("the decoding side ends while the converting side waits for frames");
    DecodedFrameQueue queue;
    FramePtr frame = markedFrame(1.0f);
    ASSERT_TRUE(queue.push(*frame));
    auto converting =
        std::async(std::launch::async, [&] { return queue.wait(Clock::time_point::max()); });
    ASSERT_EQ(converting.wait_for(milliseconds(50)), std::future_status::timeout);
    queue.close();
    ASSERT_EQ(converting.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(converting.get(), 1u);  // the last frame is not lost
    EXPECT_FALSE(queue.drained());
    queue.release(1);
    EXPECT_TRUE(queue.drained());
    EXPECT_EQ(queue.wait(Clock::time_point::max()), 0u);
  }
}

}  // namespace
}  // namespace media

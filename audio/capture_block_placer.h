// Places captured blocks on the clock when the stamp a block comes with may be late by whole
// periods. A graph's time is read when a callback runs: a callback that runs late reads the
// next cycle's time, so its block looks one period later than it is, and under load two or
// three callbacks in a row can run late. A cycle the graph really lost looks the same for its
// first block, but every block after it keeps the new distance.
//
// The blocks of a stream are contiguous except where audio was lost, so each block's stamp less
// the frames counted before it (its lead) stays the same while nothing is lost and steps up for
// good where something is; a late stamp raises one block's lead for a moment only. A block is
// therefore held until enough later blocks have come, and placed by the lowest lead among
// itself and them: a late block takes its neighbours' place, lost audio stays lost.
//
// A stamp can also come a period early: after a stall, a callback may find the next cycle's
// block already waiting while it still reads the time of the cycle before. Audio never reaches
// the input before the frames counted ahead of it, so a lead below the one the block before was
// placed by, by more than a jitter (half a block), is such a stamp and is not followed, unless
// every block that settles the place says so (the line itself moved: a device with less
// latency).
//
// Data thread only; nothing allocates after construction.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <vector>

#include "audio/device.h"
#include "audio/frames.h"

namespace audio {

class CaptureBlockPlacer {
 public:
  // `capacity` frames may be held. A block's place is settled once at least `confirmingBlocks`
  // later blocks, together at least `confirmingFrames` long, have come.
  CaptureBlockPlacer(Frames capacity, int confirmingBlocks, Frames confirmingFrames)
      : audio_(static_cast<std::size_t>(capacity * kCaptureChannels)),
        capacity_(capacity),
        confirmingBlocks_(
            std::clamp<std::size_t>(static_cast<std::size_t>(confirmingBlocks), 0, kMaxBlocks - 1)),
        confirmingFrames_(confirmingFrames) {}

  // A block that reached the input at `stamp`, as the cycle's time tells it. Blocks whose place
  // is settled go to `to`, oldest first.
  void add(const float* in, Frames frames, ClockTime stamp, CaptureListener& to) noexcept {
    if (frames <= 0) return;
    if (frames > capacity_) {
      // Larger than what can be held: whatever waits goes first, and this one goes as stamped.
      flush(to);
      to.captured(in, frames, stamp);
      counted_ += frames;
      return;
    }
    while (count_ == kMaxBlocks || capacity_ - held_ < frames) deliverOldest(to);
    const Frames start = (first_ + held_) % capacity_;
    const Frames untilEnd = std::min(frames, capacity_ - start);
    std::copy_n(in, untilEnd * kCaptureChannels, audio_.data() + start * kCaptureChannels);
    std::copy_n(in + untilEnd * kCaptureChannels, (frames - untilEnd) * kCaptureChannels,
                audio_.data());
    blocks_[(oldest_ + count_) % kMaxBlocks] = {frames, stamp - counted_};
    ++count_;
    held_ += frames;
    counted_ += frames;
    while (count_ > confirmingBlocks_ && held_ - blocks_[oldest_].frames >= confirmingFrames_)
      deliverOldest(to);
  }

  // Everything held goes out, placed by what has come so far (the stream ends or breaks off).
  void flush(CaptureListener& to) noexcept {
    while (count_ > 0) deliverOldest(to);
  }

 private:
  struct Block {
    Frames frames = 0;
    ClockTime lead = 0;  // its stamp less the frames counted before it
  };
  // Far more blocks than one late callback brings, so the frame capacity is what binds.
  static constexpr std::size_t kMaxBlocks = 64;

  void deliverOldest(CaptureListener& to) noexcept {
    const Block block = blocks_[oldest_];
    constexpr ClockTime kNone = std::numeric_limits<ClockTime>::max();
    const ClockTime floor = placedAny_ ? placedLead_ - block.frames / 2 : 0;
    ClockTime lowest = kNone;
    ClockTime lowestNotEarly = kNone;
    for (std::size_t i = 0; i < count_; ++i) {
      const ClockTime lead = blocks_[(oldest_ + i) % kMaxBlocks].lead;
      lowest = std::min(lowest, lead);
      if (!placedAny_ || lead >= floor) lowestNotEarly = std::min(lowestNotEarly, lead);
    }
    const ClockTime lead = lowestNotEarly != kNone ? lowestNotEarly : lowest;
    placedLead_ = lead;
    placedAny_ = true;
    const ClockTime countedBefore = counted_ - held_;
    const ClockTime at = countedBefore + lead;
    const Frames untilEnd = std::min(block.frames, capacity_ - first_);
    to.captured(audio_.data() + first_ * kCaptureChannels, untilEnd, at);
    if (untilEnd < block.frames) to.captured(audio_.data(), block.frames - untilEnd, at + untilEnd);
    first_ = (first_ + block.frames) % capacity_;
    held_ -= block.frames;
    oldest_ = (oldest_ + 1) % kMaxBlocks;
    --count_;
  }

  std::vector<float> audio_;  // a ring of `capacity_` frames, the held blocks in order
  const Frames capacity_;
  const std::size_t confirmingBlocks_;
  const Frames confirmingFrames_;
  std::array<Block, kMaxBlocks> blocks_{};
  std::size_t oldest_ = 0;  // index of the oldest held block in blocks_
  std::size_t count_ = 0;   // blocks held
  Frames first_ = 0;        // where the oldest held block starts in audio_
  Frames held_ = 0;         // frames held
  ClockTime counted_ = 0;   // frames of every block added so far
  ClockTime placedLead_ = 0;  // the lead the last block delivered was placed by
  bool placedAny_ = false;
};

}  // namespace audio

/*
 * Passes pieces between two threads through a ring of reused slots, starting at head_ and size_
 * long. The decoding thread fills the slot past the last one under the mutex; the converting
 * thread calls wait(), reads the counted pieces in place without the lock, then gives them back
 * with release(). The waiting flags let each side skip waking one that is not asleep.
 */
#include "media/player/decoded_frame_queue.h"

#include <algorithm>

namespace media {

DecodedFrameQueue::DecodedFrameQueue() : slots_(kCapacityFrames) {}

DecodedFrameQueue::~DecodedFrameQueue() = default;

DecodedFrameQueue::Slot* DecodedFrameQueue::room(std::unique_lock<std::mutex>& lock) {
  while (full() && !stopped_) {
    decoderWaiting_ = true;
    roomReady_.wait(lock);
    decoderWaiting_ = false;
  }
  // Tested after the loop, so a stop wins even when there is room.
  if (stopped_) return nullptr;
  return &slot(size_);
}

void DecodedFrameQueue::added(std::size_t samples) {
  ++size_;
  samples_ += samples;
  // For stereo frames of 1152 samples, 2304 each, half the room is reached at the 114th.
  if (converterWaiting_ && halfFull()) piecesReady_.notify_one();
}

bool DecodedFrameQueue::push(AVFrame& frame) {
  std::unique_lock lock(mutex_);
  Slot* free = room(lock);
  if (free != nullptr && free->frame == nullptr) free->frame.reset(av_frame_alloc());
  if (free == nullptr || free->frame == nullptr) {
    av_frame_unref(&frame);
    return false;
  }
  av_frame_move_ref(free->frame.get(), &frame);
  free->silence = 0;
  // Kept in the slot because release() must subtract the same number after the frame has been
  // emptied.
  free->samples = static_cast<std::size_t>(std::max(free->frame->nb_samples, 0)) *
                  static_cast<std::size_t>(std::max(free->frame->ch_layout.nb_channels, 1));
  added(free->samples);
  return true;
}

bool DecodedFrameQueue::pushSilence(audio::Frames frames) {
  // A zero length marks a slot as holding a frame, so an empty silence must not be queued.
  if (frames <= 0) return true;
  std::unique_lock lock(mutex_);
  Slot* free = room(lock);
  if (free == nullptr) return false;
  free->silence = frames;
  free->samples = 0;
  added(0);
  return true;
}

void DecodedFrameQueue::hurry() {
  std::lock_guard lock(mutex_);
  // A flag set with nothing queued would end a later wait at its first piece.
  if (size_ == 0) return;
  // Stays set while the converting side is busy, so its next wait returns at once.
  hurried_ = true;
  if (converterWaiting_) piecesReady_.notify_one();
}

void DecodedFrameQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  piecesReady_.notify_one();
}

std::size_t DecodedFrameQueue::wait(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const auto ready = [this] { return halfFull() || (size_ > 0 && hurried_) || closed_; };
  converterWaiting_ = true;
  if (deadline == Clock::time_point::max()) {
    piecesReady_.wait(lock, ready);
  } else {
    piecesReady_.wait_until(lock, deadline, ready);
  }
  converterWaiting_ = false;
  hurried_ = false;
  return size_;
}

bool DecodedFrameQueue::drained() {
  std::lock_guard lock(mutex_);
  return closed_ && size_ == 0;
}

// Needs no lock: pushes write only past the counted pieces, and head_ moves only in release(), on
// this same thread.
DecodedFrameQueue::Piece DecodedFrameQueue::piece(std::size_t index) const {
  const Slot& taken = slot(index);
  if (taken.silence > 0) return {nullptr, taken.silence};
  return {taken.frame.get(), 0};
}

void DecodedFrameQueue::release(std::size_t count) {
  if (count == 0) return;
  // The slots are the converting side's until given back: their samples go outside the lock.
  std::size_t samples = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (slot(i).silence == 0) av_frame_unref(slot(i).frame.get());
    samples += slot(i).samples;
  }
  // Only now may the decoding side refill these slots; lowering size_ before they were emptied
  // would let it write into one still in use.
  std::lock_guard lock(mutex_);
  // From 1000, releasing 100 wraps to 1100 % 1024 = 76.
  head_ = (head_ + count) % kCapacityFrames;
  size_ -= count;
  samples_ -= samples;
  // The decoding side, once it waited for room, goes on when half the room is free.
  if (decoderWaiting_ && !halfFull()) roomReady_.notify_one();
}

void DecodedFrameQueue::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  roomReady_.notify_one();
}

}  // namespace media

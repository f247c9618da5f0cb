// Decoded frames on their way from the thread that decodes to the thread that turns them into the
// accompaniment's PCM: a bounded queue of FFmpeg frames, and of silences standing in for frames
// that failed to decode, so that decoding the next frames and converting these run at once.
// Either side waits only when it has nothing to do, and is woken for a batch of frames, not for
// each one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "audio/frames.h"
#include "media/ffmpeg_handles.h"

namespace media {

class DecodedFrameQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Room for this many samples, of all channels: 2 MiB of float samples, 6 s of stereo at
  // 44.1 kHz, whatever length the codec's frames have. The decoding side then runs on through
  // the other's hiccups (a write that waits on the disk, a time slice lost on a busy machine).
  static constexpr std::size_t kCapacitySamples = std::size_t{1} << 19;
  // Room for this many frames, however short they are (a codec of 2.5 ms frames fills them
  // before the samples above).
  static constexpr std::size_t kCapacityFrames = 1024;
  // A waiting converting side is woken once half the room is taken, unless the decoding side
  // hurries it: every 3 s of MP3, about 3 ms of decoding, rather than every frame. Waking a
  // thread costs the waker a system call and, on a virtual machine, an interrupt to another
  // processor; a thousand wake-ups an hour of audio cost nothing, a frame's worth 0.2 s.
  static constexpr std::size_t kWakeSamples = kCapacitySamples / 2;
  static constexpr std::size_t kWakeFrames = kCapacityFrames / 2;

  // One piece of the media, in order: a decoded frame, or silence for one that failed.
  struct Piece {
    const AVFrame* frame;   // null for a silence
    audio::Frames silence;  // a silence's length in the engine's frames
  };

  DecodedFrameQueue();
  ~DecodedFrameQueue();
  DecodedFrameQueue(const DecodedFrameQueue&) = delete;
  DecodedFrameQueue& operator=(const DecodedFrameQueue&) = delete;

  // Decoding thread. Moves the frame's samples into the queue (`frame` is left empty), waiting
  // while the queue is full; false, with nothing queued, once the converting side has stopped.
  bool push(AVFrame& frame);
  // Decoding thread. Silence of `frames` engine frames, in the place of a frame that failed.
  bool pushSilence(audio::Frames frames);
  // Decoding thread, about to wait for its source: what is queued goes on now.
  void hurry();
  // Decoding thread. Nothing more comes.
  void close();

  // Converting thread. Waits until frames are there to take (half the room's worth, or any
  // once hurried or closed), or until `deadline`. Returns how many pieces may be taken with
  // piece(): at the deadline whatever is there, and none once closed and empty.
  std::size_t wait(Clock::time_point deadline);
  // Converting thread. Closed and nothing left to take.
  bool drained();
  // Converting thread. Piece `index` of those wait() last counted.
  Piece piece(std::size_t index) const;
  // Converting thread. The first `count` pieces are done with; their samples are let go.
  void release(std::size_t count);
  // Converting thread. Takes nothing more: every push from now on returns false at once.
  void stop();

 private:
  struct Slot {
    FramePtr frame;             // allocated at its first use; holds no samples while free
    audio::Frames silence = 0;  // a silence's length; 0 for a frame
    std::size_t samples = 0;    // of all channels, in the frame
  };
  Slot& slot(std::size_t index) { return slots_[(head_ + index) % kCapacityFrames]; }
  const Slot& slot(std::size_t index) const { return slots_[(head_ + index) % kCapacityFrames]; }
  // Under mutex_.
  bool full() const { return size_ == kCapacityFrames || samples_ >= kCapacitySamples; }
  bool halfFull() const { return size_ >= kWakeFrames || samples_ >= kWakeSamples; }
  // Under mutex_: the next free slot, once there is room or the converting side stopped (null).
  Slot* room(std::unique_lock<std::mutex>& lock);
  // Under mutex_: a piece of `samples` samples was added to the slot room() gave.
  void added(std::size_t samples);

  // A frame's samples pass through by reference, never copied.
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable piecesReady_;  // for the converting side
  std::condition_variable roomReady_;    // for the decoding side
  // Under mutex_, except head_, which only the converting side changes and may read unlocked.
  std::size_t head_ = 0;
  std::size_t size_ = 0;     // pieces
  std::size_t samples_ = 0;  // in the frames among them
  bool hurried_ = false;
  bool closed_ = false;
  bool stopped_ = false;
  bool converterWaiting_ = false;
  bool decoderWaiting_ = false;
};

}  // namespace media

// The PCM of one accompaniment at the engine rate, interleaved stereo 16-bit, with the peaks of
// its waveform. One decoder thread appends; the audio thread and the UI read without a lock.
// The frames lie in one temporary file mapped at an address that never moves, so the system
// may page them out and an accompaniment of any length costs little memory; a frame below
// available() never changes, so a reader that has seen available() may read everything below
// it, and a pointer to it stays valid for the life of the DecodedAudio.
//
// The frames a few seconds ahead of where the audio thread reads, and of where the UI sends it,
// are kept in memory and mapped by a thread of their own (ReadAhead), so the render never waits
// for the disk; the frames played are let go of (they stay in the file).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "audio/frames.h"
#include "media/player/read_ahead.h"
#include "media/player/temporary_mapping.h"

namespace media {

class DecodedAudio {
 public:
  // The frames are contiguous; a reader may still take them in pieces of this size.
  static constexpr audio::Frames kChunkFrames = 1 << 16;
  // One peak a 10 ms: enough for an overview of a whole song.
  static constexpr audio::Frames kPeakFrames = 480;
  // An endless stream stops being kept after this much, so its file stays bounded too: twelve
  // hours, longer than any accompaniment a singer sings to (8 GiB of address space, 4 MiB of
  // peaks reserved, neither memory until written).
  static constexpr audio::Frames kMaxFrames = audio::kRate * 60 * 60 * 12;

  // How much is kept in memory ahead of a place being played, and behind it.
  static constexpr audio::Frames kResidentAhead = 5 * audio::kRate;
  static constexpr audio::Frames kResidentBehind = audio::kRate;
  // Of the frames ahead of a place the UI sends the render to, how many are in memory before
  // the command is given (the rest follow on the read-ahead thread).
  static constexpr audio::Frames kResidentAtOnce = audio::kRate;

  // Any thread. Keeps at most `capacity` frames, in a file in one of the storage's folders.
  explicit DecodedAudio(audio::Frames capacity = kMaxFrames,
                        TemporaryStorage storage = TemporaryStorage::standard());
  ~DecodedAudio();
  DecodedAudio(const DecodedAudio&) = delete;
  DecodedAudio& operator=(const DecodedAudio&) = delete;

  // Decoder thread. The media announce about `frames` in all: room is made for them at once.
  void expect(audio::Frames frames);
  // Decoder thread. Appends interleaved stereo frames; returns how many were kept (fewer once
  // capacity() is reached, or none when neither a temporary folder nor memory has room left).
  audio::Frames append(const std::int16_t* frames, audio::Frames count);
  // Decoder thread. Decoding has ended: at the end of the media, or at `error` (Chinese, for the
  // player's face; empty when the media simply ended).
  void finish(std::string error = {});

  // Any thread. The most frames this keeps.
  audio::Frames capacity() const noexcept { return capacity_; }
  // Any thread. Frames decoded so far.
  audio::Frames available() const noexcept { return available_.load(std::memory_order_acquire); }
  // Any thread. Decoding has ended; available() is then the length of the accompaniment.
  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  // Any thread, after finished(). Why decoding ended early; empty if it did not.
  std::string error() const;
  // Any thread. True once the rest of the stream was left out: capacity() was reached, or the
  // temporary file could not grow.
  bool truncated() const noexcept { return truncated_.load(std::memory_order_acquire); }
  // Decoder thread, once truncated(): why there was no room (Chinese, naming the folder and the
  // room needed), or empty when capacity() was the limit.
  const std::string& storageFailure() const { return storageFailure_; }

  // Any thread, noexcept and lock-free: for the audio thread. Copies `count` frames from `from`
  // (interleaved stereo, 16-bit); requires from + count <= available().
  void read(audio::Frames from, audio::Frames count, std::int16_t* out) const noexcept;
  // One stereo frame, as a pointer to its two samples; requires frame < available(). The frames
  // after it up to available() follow it in memory.
  const std::int16_t* frame(audio::Frames frame) const noexcept {
    return samples_ + frame * audio::kPlaybackChannels;
  }

  // Audio thread, lock-free: the render reads from `frame` now, or reads nothing (kNowhere).
  // The read-ahead follows it.
  static constexpr audio::Frames kNowhere = -1;
  void follow(audio::Frames frame) const noexcept;
  // UI thread. The render is about to be sent to `frame`, to play on from there (`runs`: a play)
  // or to stand there (a seek or a pause): the first kResidentAtOnce frames there that exist are
  // in memory when this returns.
  void prepare(audio::Frames frame, bool runs) const;
  // UI thread. Nothing reads this accompaniment any more: no frame of it is kept in memory.
  void forget() const;

  // Any thread. Peaks published so far: one per kPeakFrames of available(), each the largest
  // magnitude of either channel in 0..1.
  std::size_t peakCount() const noexcept { return peakCount_.load(std::memory_order_acquire); }
  float peak(std::size_t index) const noexcept { return peaks_[index]; }

 private:
  const audio::Frames capacity_;
  TemporaryMapping pcm_;
  const std::int16_t* samples_;
  // Left uninitialised: its pages are memory only once peaks are written to them.
  std::unique_ptr<float[]> peaks_;
  std::atomic<audio::Frames> available_{0};
  std::atomic<std::size_t> peakCount_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> truncated_{false};
  float pendingPeak_ = 0.0f;  // decoder thread: the peak being gathered
  std::string storageFailure_;
  mutable std::mutex errorMutex_;
  std::string error_;
  // Keeping pages in memory changes nothing a reader sees, so readers may ask for it.
  mutable ReadAhead readAhead_;
};

}  // namespace media

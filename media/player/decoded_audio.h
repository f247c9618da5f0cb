// The PCM of one accompaniment at the engine rate, interleaved stereo 16-bit, with the peaks of
// its waveform. One decoder thread appends; the audio thread and the UI read without a lock.
// Frames live in fixed chunks that never move, and a frame below available() never changes, so
// a reader that has seen available() may read everything below it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/frames.h"

namespace media {

class DecodedAudio {
 public:
  static constexpr audio::Frames kChunkFrames = 1 << 16;
  // One peak a 10 ms: enough for an overview of a whole song.
  static constexpr audio::Frames kPeakFrames = 480;
  // An endless stream stops being kept after this much, so memory stays bounded.
  static constexpr audio::Frames kMaxFrames = audio::kRate * 60 * 60;

  DecodedAudio();
  ~DecodedAudio();
  DecodedAudio(const DecodedAudio&) = delete;
  DecodedAudio& operator=(const DecodedAudio&) = delete;

  // Decoder thread. Appends interleaved stereo frames; returns how many were kept (fewer once
  // kMaxFrames is reached).
  audio::Frames append(const std::int16_t* frames, audio::Frames count);
  // Decoder thread. Decoding has ended: at the end of the media, or at `error` (Chinese, for the
  // player's face; empty when the media simply ended).
  void finish(std::string error = {});

  // Any thread. Frames decoded so far.
  audio::Frames available() const noexcept { return available_.load(std::memory_order_acquire); }
  // Any thread. Decoding has ended; available() is then the length of the accompaniment.
  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  // Any thread, after finished(). Why decoding ended early; empty if it did not.
  std::string error() const;
  // Any thread. True once kMaxFrames were kept and the rest of the stream was left out.
  bool truncated() const noexcept { return truncated_.load(std::memory_order_acquire); }

  // Any thread, noexcept and lock-free: for the audio thread. Copies `count` frames from `from`
  // (interleaved stereo, 16-bit); requires from + count <= available().
  void read(audio::Frames from, audio::Frames count, std::int16_t* out) const noexcept;
  // One stereo frame, as a pointer to its two samples; requires frame < available().
  const std::int16_t* frame(audio::Frames frame) const noexcept;

  // Any thread. Peaks published so far: one per kPeakFrames of available(), each the largest
  // magnitude of either channel in 0..1.
  std::size_t peakCount() const noexcept { return peakCount_.load(std::memory_order_acquire); }
  float peak(std::size_t index) const noexcept { return peaks_[index]; }

 private:
  std::vector<std::atomic<std::int16_t*>> chunks_;
  std::vector<float> peaks_;
  std::atomic<audio::Frames> available_{0};
  std::atomic<std::size_t> peakCount_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> truncated_{false};
  float pendingPeak_ = 0.0f;  // decoder thread: the peak being gathered
  mutable std::mutex errorMutex_;
  std::string error_;
};

}  // namespace media

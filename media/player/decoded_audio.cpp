#include "media/player/decoded_audio.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace media {

using audio::Frames;
using audio::kPlaybackChannels;

namespace {
constexpr Frames chunkCount() {
  return (DecodedAudio::kMaxFrames + DecodedAudio::kChunkFrames - 1) / DecodedAudio::kChunkFrames;
}
}  // namespace

DecodedAudio::DecodedAudio()
    : chunks_(static_cast<size_t>(chunkCount())),
      peaks_(static_cast<size_t>(kMaxFrames / kPeakFrames + 1), 0.0f) {}

DecodedAudio::~DecodedAudio() {
  for (auto& chunk : chunks_) delete[] chunk.load(std::memory_order_relaxed);
}

Frames DecodedAudio::append(const std::int16_t* frames, Frames count) {
  Frames have = available_.load(std::memory_order_relaxed);
  const Frames kept = std::min(count, kMaxFrames - have);
  if (kept < count) truncated_.store(true, std::memory_order_release);
  for (Frames done = 0; done < kept;) {
    const Frames chunkIndex = have / kChunkFrames;
    const Frames offset = have % kChunkFrames;
    std::int16_t* chunk = chunks_[chunkIndex].load(std::memory_order_relaxed);
    if (chunk == nullptr) {
      chunk = new std::int16_t[kChunkFrames * kPlaybackChannels];
      chunks_[chunkIndex].store(chunk, std::memory_order_release);
    }
    const Frames n = std::min(kept - done, kChunkFrames - offset);
    const std::int16_t* source = frames + done * kPlaybackChannels;
    std::memcpy(chunk + offset * kPlaybackChannels, source,
                static_cast<size_t>(n * kPlaybackChannels) * sizeof(std::int16_t));
    for (Frames i = 0; i < n; ++i) {
      const Frames at = have + i;
      const int magnitude =
          std::max(std::abs(int{source[2 * i]}), std::abs(int{source[2 * i + 1]}));
      pendingPeak_ = std::max(pendingPeak_, static_cast<float>(magnitude) / 32768.0f);
      if ((at + 1) % kPeakFrames == 0) {
        peaks_[static_cast<size_t>(at / kPeakFrames)] = pendingPeak_;
        pendingPeak_ = 0.0f;
      }
    }
    have += n;
    done += n;
    available_.store(have, std::memory_order_release);
    peakCount_.store(static_cast<size_t>(have / kPeakFrames), std::memory_order_release);
  }
  return kept;
}

void DecodedAudio::finish(std::string error) {
  const Frames have = available_.load(std::memory_order_relaxed);
  if (have % kPeakFrames != 0) {
    // The last, partial peak is shown too.
    peaks_[static_cast<size_t>(have / kPeakFrames)] = pendingPeak_;
    peakCount_.store(static_cast<size_t>(have / kPeakFrames + 1), std::memory_order_release);
  }
  {
    std::lock_guard lock(errorMutex_);
    error_ = std::move(error);
  }
  finished_.store(true, std::memory_order_release);
}

std::string DecodedAudio::error() const {
  std::lock_guard lock(errorMutex_);
  return error_;
}

const std::int16_t* DecodedAudio::frame(Frames frame) const noexcept {
  const std::int16_t* chunk = chunks_[frame / kChunkFrames].load(std::memory_order_acquire);
  return chunk + (frame % kChunkFrames) * kPlaybackChannels;
}

void DecodedAudio::read(Frames from, Frames count, std::int16_t* out) const noexcept {
  while (count > 0) {
    const Frames offset = from % kChunkFrames;
    const Frames n = std::min(count, kChunkFrames - offset);
    std::memcpy(out, frame(from),
                static_cast<size_t>(n * kPlaybackChannels) * sizeof(std::int16_t));
    out += n * kPlaybackChannels;
    from += n;
    count -= n;
  }
}

}  // namespace media

#include "media/player/decoded_audio.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace media {

using audio::Frames;
using audio::kPlaybackChannels;

namespace {
constexpr std::size_t kFrameBytes = kPlaybackChannels * sizeof(std::int16_t);
}  // namespace

DecodedAudio::DecodedAudio(Frames capacity, TemporaryStorage storage)
    : capacity_(capacity),
      pcm_(static_cast<std::size_t>(capacity) * kFrameBytes, std::move(storage)),
      samples_(reinterpret_cast<const std::int16_t*>(pcm_.data())),
      peaks_(std::make_unique_for_overwrite<float[]>(
          static_cast<std::size_t>(capacity / kPeakFrames + 1))),
      readAhead_(pcm_, {.ahead = kResidentAhead * kFrameBytes,
                        .behind = kResidentBehind * kFrameBytes,
                        .atOnce = kResidentAtOnce * kFrameBytes}) {}

DecodedAudio::~DecodedAudio() = default;

void DecodedAudio::expect(Frames frames) {
  pcm_.expect(static_cast<std::size_t>(std::clamp<Frames>(frames, 0, capacity_)) * kFrameBytes);
}

void DecodedAudio::follow(Frames frame) const noexcept {
  readAhead_.follow(frame < 0 ? ReadAhead::kNowhere
                              : static_cast<std::size_t>(frame) * kFrameBytes);
}

void DecodedAudio::prepare(Frames frame, bool runs) const {
  readAhead_.prepare(static_cast<std::size_t>(std::max<Frames>(0, frame)) * kFrameBytes, runs);
}

void DecodedAudio::forget() const { readAhead_.forget(); }

Frames DecodedAudio::append(const std::int16_t* frames, Frames count) {
  const Frames have = available_.load(std::memory_order_relaxed);
  if (truncated_.load(std::memory_order_relaxed)) return 0;
  Frames kept = std::min(count, capacity_ - have);
  if (!pcm_.append(frames, static_cast<std::size_t>(kept) * kFrameBytes)) {
    storageFailure_ = pcm_.failure();
    kept = 0;
  }
  if (kept < count) truncated_.store(true, std::memory_order_release);
  if (kept > 0) readAhead_.written(static_cast<std::size_t>(have + kept) * kFrameBytes);
  // The peaks a stretch up to the next peak's end at a time: the largest magnitude as an integer
  // over both channels, a loop the compiler vectorises, and as a float once a stretch. Scaling
  // by a power of two is exact and keeps the order, so the peak is the same as a sample at a
  // time.
  for (Frames done = 0; done < kept;) {
    const Frames at = have + done;
    const Frames stretch = std::min(kept - done, kPeakFrames - at % kPeakFrames);
    const std::int16_t* samples = frames + done * kPlaybackChannels;
    int largest = 0;
    for (Frames i = 0; i < stretch * kPlaybackChannels; ++i)
      largest = std::max(largest, std::abs(int{samples[i]}));
    pendingPeak_ = std::max(pendingPeak_, static_cast<float>(largest) / 32768.0f);
    done += stretch;
    if ((have + done) % kPeakFrames == 0) {
      peaks_[static_cast<size_t>((have + done) / kPeakFrames - 1)] = pendingPeak_;
      pendingPeak_ = 0.0f;
    }
  }
  // The frames are in place before they are published here.
  available_.store(have + kept, std::memory_order_release);
  peakCount_.store(static_cast<size_t>((have + kept) / kPeakFrames), std::memory_order_release);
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

void DecodedAudio::read(Frames from, Frames count, std::int16_t* out) const noexcept {
  if (count <= 0) return;
  std::memcpy(out, frame(from), static_cast<size_t>(count) * kFrameBytes);
}

}  // namespace media

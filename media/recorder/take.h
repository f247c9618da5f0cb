// The take: mono 16-bit audio at the engine rate, held in memory in fixed chunks so that it
// grows without ever copying what it holds, however long it gets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio/frames.h"

namespace media {

class Take {
 public:
  // Frames a chunk holds (about 1.4 s).
  static constexpr audio::Frames kChunkFrames = 1 << 16;

  // Frames held: one past the last frame written.
  audio::Frames size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Writes `samples` from frame `position` on, over what is there; a position past the end
  // first pads the take with silence.
  void write(audio::Frames position, std::span<const std::int16_t> samples);
  // Writes `count` frames of silence from `position` on, as write() does.
  void writeSilence(audio::Frames position, audio::Frames count);
  // The frame at `position`; silence outside the take.
  std::int16_t at(audio::Frames position) const;
  // Reads frames from `position` on into `out`; silence outside the take.
  void read(audio::Frames position, std::span<std::int16_t> out) const;
  // Calls `visit` with the frames from `from` to the end, one contiguous run at a time.
  void forEachRun(audio::Frames from,
                  const std::function<bool(std::span<const std::int16_t>)>& visit) const;

  void clear();
  // Bytes of sample memory held.
  std::size_t bytesHeld() const { return chunks_.size() * kChunkFrames * sizeof(std::int16_t); }

 private:
  void growTo(audio::Frames frames);

  std::vector<std::unique_ptr<std::int16_t[]>> chunks_;
  audio::Frames size_ = 0;
};

}  // namespace media

#include "media/recorder/take.h"

#include <algorithm>

namespace media {

using audio::Frames;

void Take::growTo(Frames frames) {
  while (static_cast<Frames>(chunks_.size()) * kChunkFrames < frames) {
    // Value-initialised, so padding and fresh chunks are silence.
    chunks_.push_back(std::make_shared<std::int16_t[]>(kChunkFrames));
  }
  size_ = std::max(size_, frames);
}

Take Take::snapshot() const {
  Take copy;
  copy.chunks_ = chunks_;
  copy.size_ = size_;
  return copy;
}

std::int16_t* Take::ownedChunk(std::size_t index) {
  std::shared_ptr<std::int16_t[]>& chunk = chunks_[index];
  if (chunk.use_count() > 1) {
    auto own = std::make_shared_for_overwrite<std::int16_t[]>(kChunkFrames);
    std::copy_n(chunk.get(), kChunkFrames, own.get());
    chunk = std::move(own);
  }
  return chunk.get();
}

void Take::noteChange(Frames from, Frames to) {
  if (changedFrom_ >= changedTo_) {
    changedFrom_ = from;
    changedTo_ = to;
  } else {
    changedFrom_ = std::min(changedFrom_, from);
    changedTo_ = std::max(changedTo_, to);
  }
}

std::pair<Frames, Frames> Take::takeChanges() const {
  const std::pair<Frames, Frames> changes{changedFrom_, changedTo_};
  changedFrom_ = changedTo_ = 0;
  return changes;
}

void Take::write(Frames position, std::span<const std::int16_t> samples) {
  if (samples.empty() || position < 0) return;
  noteChange(position, position + static_cast<Frames>(samples.size()));
  growTo(position + static_cast<Frames>(samples.size()));
  Frames done = 0;
  while (done < static_cast<Frames>(samples.size())) {
    const Frames at = position + done;
    const Frames offset = at % kChunkFrames;
    const Frames run = std::min(kChunkFrames - offset, static_cast<Frames>(samples.size()) - done);
    std::copy_n(samples.begin() + done, run,
                ownedChunk(static_cast<std::size_t>(at / kChunkFrames)) + offset);
    done += run;
  }
}

void Take::writeSilence(Frames position, Frames count) {
  if (count <= 0 || position < 0) return;
  noteChange(position, position + count);
  growTo(position + count);
  for (Frames done = 0; done < count;) {
    const Frames at = position + done;
    const Frames offset = at % kChunkFrames;
    const Frames run = std::min(kChunkFrames - offset, count - done);
    std::fill_n(ownedChunk(static_cast<std::size_t>(at / kChunkFrames)) + offset, run,
                std::int16_t{0});
    done += run;
  }
}

std::int16_t Take::at(Frames position) const {
  if (position < 0 || position >= size_) return 0;
  return chunks_[position / kChunkFrames][position % kChunkFrames];
}

void Take::read(Frames position, std::span<std::int16_t> out) const {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = at(position + static_cast<Frames>(i));
}

void Take::forEachRun(Frames from,
                      const std::function<bool(std::span<const std::int16_t>)>& visit) const {
  for (Frames at = std::max<Frames>(from, 0); at < size_;) {
    const Frames offset = at % kChunkFrames;
    const Frames run = std::min(kChunkFrames - offset, size_ - at);
    if (!visit({chunks_[at / kChunkFrames].get() + offset, static_cast<std::size_t>(run)})) return;
    at += run;
  }
}

void Take::clear() {
  if (size_ > 0) noteChange(0, size_);
  chunks_.clear();
  size_ = 0;
}

}  // namespace media

#include "media/recorder/take.h"

#include <algorithm>

namespace media {

using audio::Frames;

namespace {

// Audio of a file chunk a snapshot shares is copied out this many frames at a time, under the
// chunk's lock, so that the take never waits long to move it.
constexpr Frames kCopyFrames = 4096;

}  // namespace

void Take::useFile(std::shared_ptr<TakeFile> file) {
  clear();
  file_ = std::move(file);
  if (!file_) return;
  const Frames frames = file_->frames();
  const auto count = static_cast<std::size_t>((frames + kChunkFrames - 1) / kChunkFrames);
  for (std::size_t i = 0; i < count; ++i) {
    auto chunk = std::make_shared<Chunk>();
    chunk->data = file_->mappedChunk(i);
    if (chunk->data == nullptr) break;
    chunks_.push_back(std::move(chunk));
  }
  fileChunks_ = chunks_.size();
  size_ = std::min<Frames>(frames, static_cast<Frames>(fileChunks_) * kChunkFrames);
}

void Take::growTo(Frames frames) {
  while (static_cast<Frames>(chunks_.size()) * kChunkFrames < frames) {
    auto chunk = std::make_shared<Chunk>();
    // In the file while it takes more, and in memory once it does not; value-initialised in
    // either, so padding and fresh chunks are silence.
    if (file_ && fileChunks_ == chunks_.size()) chunk->data = file_->reserveChunk(chunks_.size());
    if (chunk->data != nullptr) {
      ++fileChunks_;
    } else {
      chunk->memory = std::make_unique<std::int16_t[]>(kChunkFrames);
      chunk->data = chunk->memory.get();
    }
    chunks_.push_back(std::move(chunk));
  }
  // The mapping reaches only as far as the file: the file is made as long as the audio about to
  // be written in its chunks, even once it takes no more chunks.
  if (frames > size_ && file_ &&
      !file_->extendTo(std::min<Frames>(frames, static_cast<Frames>(fileChunks_) * kChunkFrames))) {
    moveChunksPastFileToMemory();
  }
  size_ = std::max(size_, frames);
}

void Take::moveChunksPastFileToMemory() {
  const Frames length = file_->lengthFrames();
  while (fileChunks_ > 0 && static_cast<Frames>(fileChunks_) * kChunkFrames > length) {
    const std::size_t index = fileChunks_ - 1;
    auto moved = std::make_shared<Chunk>();
    moved->memory = std::make_unique<std::int16_t[]>(kChunkFrames);
    moved->data = moved->memory.get();
    const Frames held =
        std::clamp<Frames>(length - static_cast<Frames>(index) * kChunkFrames, 0, kChunkFrames);
    std::copy_n(chunks_[index]->data, held, moved->data);
    chunks_[index] = std::move(moved);
    --fileChunks_;
  }
}

void Take::wroteFile() {
  if (file_) file_->wrote(std::min<Frames>(size_, static_cast<Frames>(fileChunks_) * kChunkFrames));
}

Take Take::snapshot() const {
  Take copy;
  copy.chunks_ = chunks_;
  copy.size_ = size_;
  // The mapping stays while the snapshot reads it, whatever becomes of the take.
  copy.file_ = file_;
  copy.fileChunks_ = 0;
  return copy;
}

std::int16_t* Take::ownedChunk(std::size_t index) {
  std::shared_ptr<Chunk>& chunk = chunks_[index];
  if (chunk.use_count() > 1) {
    auto own = std::make_shared<Chunk>();
    if (chunk->memory == nullptr) {
      // The chunk's place in the file is the take's: the snapshot gets the copy, and the take
      // a fresh handle on the same place.
      // Only what lies within the file can be read from its mapping; the snapshot reads no
      // further than the take reached, which the file covers.
      auto copy = std::make_unique<std::int16_t[]>(kChunkFrames);
      const Frames held = std::clamp<Frames>(
          file_->lengthFrames() - static_cast<Frames>(index) * kChunkFrames, 0, kChunkFrames);
      std::copy_n(chunk->data, held, copy.get());
      own->data = chunk->data;
      std::lock_guard lock(chunk->moving);
      chunk->memory = std::move(copy);
      chunk->data = chunk->memory.get();
    } else {
      own->memory = std::make_unique_for_overwrite<std::int16_t[]>(kChunkFrames);
      own->data = own->memory.get();
      std::copy_n(chunk->data, kChunkFrames, own->data);
    }
    chunk = std::move(own);
  }
  return chunk->data;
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
  wroteFile();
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
  wroteFile();
}

std::int16_t Take::at(Frames position) const {
  if (position < 0 || position >= size_) return 0;
  return chunks_[position / kChunkFrames]->data[position % kChunkFrames];
}

void Take::read(Frames position, std::span<std::int16_t> out) const {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = at(position + static_cast<Frames>(i));
}

void Take::forEachRun(Frames from,
                      const std::function<bool(std::span<const std::int16_t>)>& visit) const {
  std::vector<std::int16_t> copied;
  for (Frames at = std::max<Frames>(from, 0); at < size_;) {
    Chunk& chunk = *chunks_[at / kChunkFrames];
    const Frames offset = at % kChunkFrames;
    Frames run = std::min(kChunkFrames - offset, size_ - at);
    std::span<const std::int16_t> frames;
    {
      std::lock_guard lock(chunk.moving);
      if (chunk.memory != nullptr) {
        // Memory a snapshot shares never changes.
        frames = {chunk.data + offset, static_cast<std::size_t>(run)};
      } else {
        // The file's place may be written the moment the lock goes: copied out under it.
        run = std::min(run, kCopyFrames);
        copied.assign(chunk.data + offset, chunk.data + offset + run);
        frames = copied;
      }
    }
    if (!visit(frames)) return;
    at += run;
  }
}

void Take::clear() {
  if (size_ > 0) noteChange(0, size_);
  chunks_.clear();
  size_ = 0;
  file_.reset();
  fileChunks_ = 0;
}

std::size_t Take::bytesHeld() const {
  std::size_t held = 0;
  for (const auto& chunk : chunks_) {
    if (chunk->memory != nullptr) held += kChunkFrames * sizeof(std::int16_t);
  }
  return held;
}

}  // namespace media

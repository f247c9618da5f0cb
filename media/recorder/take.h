// The take: mono 16-bit audio at the engine rate, held in fixed chunks so that it grows without
// ever copying what it holds, however long it gets. The chunks live in memory, or, once the take
// is given a file (TakeFile), in that file's mapping: what is written is then in the file at
// once. Should the file stop taking more (a full disk), the chunks that follow live in memory
// and the take goes on as before.
//
// A snapshot shares the chunks: it costs a pointer a chunk, so a save can write the take to disk
// while recording goes on into the take itself. A take writes into a chunk it shares only after
// making a copy of its own; for a chunk in the file, whose place is the take's, the copy is the
// snapshot's instead, so the file stays the take and a snapshot never changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "audio/frames.h"
#include "media/recorder/take_file.h"

namespace media {

class Take {
 public:
  // Frames a chunk holds (about 1.4 s).
  static constexpr audio::Frames kChunkFrames = TakeFile::kChunkFrames;

  Take() = default;
  Take(Take&&) = default;
  Take& operator=(Take&&) = default;
  // Copies go through snapshot(), so that sharing is never a surprise.
  Take(const Take&) = delete;
  Take& operator=(const Take&) = delete;

  // Drops what the take holds and holds it in `file` from now on, starting with the audio the
  // file holds (as its header says).
  void useFile(std::shared_ptr<TakeFile> file);
  // The file the take lives in; null while it lives in memory.
  const std::shared_ptr<TakeFile>& file() const { return file_; }

  // The take as it is now, sharing its chunks. Taking one, writing the take and destroying the
  // snapshot must be serialised (one mutex): whether a chunk is shared is read from its use
  // count. Reading the snapshot needs no lock.
  Take snapshot() const;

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
  // The frames written or cleared since the last call, as [first, second); empty when none.
  // Reading it starts the next range, so one reader (the take's waveform) follows the changes.
  std::pair<audio::Frames, audio::Frames> takeChanges() const;
  // Bytes of sample memory held outside the file (the file's pages are the system's cache).
  std::size_t bytesHeld() const;

 private:
  struct Chunk {
    std::int16_t* data = nullptr;
    std::unique_ptr<std::int16_t[]> memory;  // the audio, when it is not in the file
    // Held while a snapshot's reader copies from a chunk in the file, and while the take moves
    // that chunk's audio into memory for the snapshot.
    std::mutex moving;
  };

  void growTo(audio::Frames frames);
  // Chunk `index` for writing: copied first when a snapshot shares it.
  std::int16_t* ownedChunk(std::size_t index);
  // The file could not be made longer: the chunks that reach past its end move to memory,
  // since the mapping cannot be written there.
  void moveChunksPastFileToMemory();
  // Tells the file what was written, as far as its chunks reach.
  void wroteFile();

  void noteChange(audio::Frames from, audio::Frames to);

  std::vector<std::shared_ptr<Chunk>> chunks_;
  audio::Frames size_ = 0;
  std::shared_ptr<TakeFile> file_;
  std::size_t fileChunks_ = 0;  // the first chunks, in the file
  mutable audio::Frames changedFrom_ = 0;
  mutable audio::Frames changedTo_ = 0;
};

}  // namespace media

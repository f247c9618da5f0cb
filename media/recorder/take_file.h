// The file an open take lives in: a WAV file (RF64 once past 4 GiB), mono 16-bit at the engine
// rate, whose audio the take's chunks map (a shared mapping). What the take writer places is in
// the page cache the moment it is placed, so it outlives the process however it ends; the
// header is brought up to date after every write, so the file is at every moment a valid WAV of
// the take as it stands, which any audio tool can open.
//
// The header takes one page, so the audio, and every chunk of it, starts on a page: a WAV whose
// RIFF chunk is followed by a JUNK chunk the size of RF64's ds64 (which it becomes past 4 GiB),
// the format, a JUNK chunk that fills the page and the data chunk's header in its last 8 bytes.
// A chunk's blocks are reserved on the disk before it is mapped, so a full disk is met there,
// as an error, and never as a fault of the mapping while audio is written.
//
// The file is locked (flock) while it is open, so another copy of the program tells a take
// being recorded from one its program left.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/frames.h"

namespace media {

class TakeFile {
 public:
  // Bytes of each chunk the take maps: 64 Ki frames.
  static constexpr std::size_t kChunkBytes = std::size_t{1} << 17;
  static constexpr audio::Frames kChunkFrames = kChunkBytes / sizeof(std::int16_t);

  // Any thread. Makes `path` (which must not exist yet), locks it and writes the header of an
  // empty take. Null on failure, with the system's errno in `error`.
  static std::unique_ptr<TakeFile> create(const std::string& path, int& error);
  // Any thread. Takes over a take file that `fd` holds open and locked (the file is closed with
  // the TakeFile), and brings its header up to date with the audio the file holds. Null on
  // failure, with the errno in `error` (fd is closed then).
  static std::unique_ptr<TakeFile> adopt(int fd, const std::string& path, int& error);

  ~TakeFile();
  TakeFile(const TakeFile&) = delete;
  TakeFile& operator=(const TakeFile&) = delete;

  // Any thread. The frames of audio a take file (or any WAV of 16-bit mono) at `fd` holds, as its
  // header says and its length allows; none when it is no such file.
  static std::optional<audio::Frames> framesIn(int fd);

  // Writer, under the take's guard, as are all the functions down to wrote().
  // Chunk `index` of the audio, its blocks reserved first; null once the file cannot hold it
  // (the disk is full, the take passes the space mapped, or a write failed): unsafeErrno() says
  // why, and no later chunk is given.
  std::int16_t* reserveChunk(std::size_t index);
  // Chunk `index` as it is, for audio the file holds already (an adopted take).
  std::int16_t* mappedChunk(std::size_t index) const;
  // The file's length follows the take's: `frames` of audio, within the chunks reserved. Before
  // audio is written there, since the mapping reaches only as far as the file.
  bool extendTo(audio::Frames frames);
  // After audio was written: the header says the file holds `frames` (within extendTo's).
  void wrote(audio::Frames frames);

  // Writer. Frames of audio the file is long enough for.
  audio::Frames lengthFrames() const;

  // Any thread. Frames the header says; counts every write, so the flusher knows what changed.
  audio::Frames frames() const { return frames_.load(std::memory_order_acquire); }
  std::uint64_t writes() const { return writes_.load(std::memory_order_acquire); }

  // Flusher thread. Starts writing what changed back to the disk without waiting for it
  // (sync_file_range), and waits until all of it, and the file's length, are on the disk
  // (fdatasync). -1 with errno on failure.
  int startWriteback();
  int syncToDisk();

  // Any thread. Why the file no longer holds the whole take (errno: ENOSPC for a full disk,
  // EFBIG for a take longer than the space mapped); 0 while it does. Once set, it stays.
  int unsafeErrno() const { return unsafeErrno_.load(std::memory_order_acquire); }
  void setUnsafe(int error);

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // UI thread, before the file is let go: unlinks it while it is still locked, so no other
  // program takes it for a take left behind.
  void remove();

 private:
  TakeFile(int fd, std::string path, std::byte* base, std::size_t capacity, off_t length);
  void writeHeader(audio::Frames frames);

  int fd_;
  std::string path_;
  std::byte* base_;           // the mapping: the header page, then the audio
  std::size_t capacity_;      // bytes mapped
  off_t length_;              // bytes the file is long
  std::size_t reserved_ = 0;  // chunks reserved on the disk
  bool headerWritten_ = false;
  bool rf64_ = false;
  std::atomic<audio::Frames> frames_{0};
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<int> unsafeErrno_{0};
};

}  // namespace media

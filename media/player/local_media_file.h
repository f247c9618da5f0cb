// A local file as FFmpeg reads it, opened and read so that nothing waits unwatched: a FIFO with no
// writer opens at once, and a read that has nothing yet (a FIFO, a character device) waits in
// short steps that ask the interrupt callback each time, so a cancelled or timed-out decode lets
// go of its thread within one step. Regular files are read and seeked as usual.
#pragma once

#include <string>

extern "C" {
#include <libavformat/avio.h>
}

namespace media {

class LocalMediaFile {
 public:
  // How long one wait for data lasts before the interrupt callback is asked again.
  static constexpr int kWaitStepMilliseconds = 20;

  LocalMediaFile() = default;
  ~LocalMediaFile();
  LocalMediaFile(const LocalMediaFile&) = delete;
  LocalMediaFile& operator=(const LocalMediaFile&) = delete;

  // Opens `path` for reading; 0 or a negative AVERROR (a folder gives AVERROR(EISDIR)).
  // `interrupt` is asked while a read waits; it must outlive this file.
  int open(const std::string& path, const AVIOInterruptCB& interrupt);
  // After open(): the context for AVFormatContext::pb (this file keeps owning it).
  AVIOContext* io() const { return io_; }
  // After open(): not a regular file, so it delivers as a stream does (a FIFO, a device): it
  // cannot seek, and may keep a reader waiting.
  bool streamLike() const { return streamLike_; }

 private:
  static int read(void* opaque, std::uint8_t* buffer, int size);
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

  int fd_ = -1;
  bool streamLike_ = false;
  bool delivered_ = false;  // a stream-like file gave a byte: from now on no data is its end
  AVIOInterruptCB interrupt_{};
  AVIOContext* io_ = nullptr;
};

}  // namespace media

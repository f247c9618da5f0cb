/*
 * Feeds a file descriptor to FFmpeg through a custom AVIOContext. open() sets up the descriptor,
 * buffer and context; FFmpeg then calls the static read() and seek(), which find the object
 * through the opaque pointer, so it must stay in place while the context is used.
 */
#include "media/player/local_media_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace media {

namespace {
// FFmpeg's own buffer size for files.
constexpr int kBufferBytes = 32768;
}  // namespace

LocalMediaFile::~LocalMediaFile() {
  // Frees the context's current buffer, since FFmpeg may have replaced the one allocated in
  // open(); avio_context_free() does not release it.
  if (io_ != nullptr) av_freep(&io_->buffer);
  avio_context_free(&io_);
  if (fd_ >= 0) ::close(fd_);
}

int LocalMediaFile::open(const std::string& path, const AVIOInterruptCB& interrupt) {
  interrupt_ = interrupt;
  // Without O_NONBLOCK, opening a FIFO waits in the kernel until a writer appears, where no
  // cancellation reaches.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return AVERROR(errno);
  struct stat status {};
  // Early returns leave fd_ set, and the destructor closes it.
  if (fstat(fd_, &status) != 0) return AVERROR(errno);
  if (S_ISDIR(status.st_mode)) return AVERROR(EISDIR);
  streamLike_ = !S_ISREG(status.st_mode);
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  if (buffer == nullptr) return AVERROR(ENOMEM);
  io_ = avio_alloc_context(buffer, kBufferBytes, 0, this, &LocalMediaFile::read, nullptr,
                           streamLike_ ? nullptr : &LocalMediaFile::seek);
  if (io_ == nullptr) {
    av_free(buffer);
    return AVERROR(ENOMEM);
  }
  io_->seekable = streamLike_ ? 0 : AVIO_SEEKABLE_NORMAL;
  return 0;
}

int LocalMediaFile::read(void* opaque, std::uint8_t* buffer, int size) {
  auto& self = *static_cast<LocalMediaFile*>(opaque);
  for (;;) {
    if (self.interrupt_.callback != nullptr && self.interrupt_.callback(self.interrupt_.opaque))
      return AVERROR_EXIT;
    const ssize_t n = ::read(self.fd_, buffer, static_cast<std::size_t>(size));
    if (n > 0) {
      self.delivered_ = true;
      return static_cast<int>(n);
    }
    if (n == 0) {
      // Zero bytes end a regular file at once, but a stream-like one only after it has delivered
      // something.
      if (!self.streamLike_ || self.delivered_) return AVERROR_EOF;
      // A FIFO that no writer has opened yet reads as empty: wait for one.
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMilliseconds));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return AVERROR(errno);
    // The result of poll() is not needed: the loop asks the interrupt callback and reads again
    // either way.
    pollfd entry{.fd = self.fd_, .events = POLLIN, .revents = 0};
    poll(&entry, 1, kWaitStepMilliseconds);
  }
}

std::int64_t LocalMediaFile::seek(void* opaque, std::int64_t offset, int whence) {
  auto& self = *static_cast<LocalMediaFile*>(opaque);
  if (whence == AVSEEK_SIZE) {
    struct stat status {};
    return fstat(self.fd_, &status) == 0 ? status.st_size : AVERROR(errno);
  }
  // AVSEEK_FORCE is FFmpeg's own flag, so it is removed before lseek() sees whence.
  const off_t at = lseek(self.fd_, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

}  // namespace media

// The few file-system calls that saving a take makes, behind one small interface so a test can
// make any of them fail (a full disk, a failing fsync) or stop the save where it likes, while
// the product uses the real ones.
#pragma once

#include <sys/types.h>

namespace media {

class FileIo {
 public:
  virtual ~FileIo() = default;

  // As the POSIX calls of the same names: -1 with errno set on failure.
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset);
  virtual int fsync(int fd);
  // As Linux's sync_file_range(fd, offset, bytes, SYNC_FILE_RANGE_WRITE): starts writing the
  // range back to the disk and returns without waiting for it.
  virtual int startWriteback(int fd, off_t offset, off_t bytes);
  virtual int close(int fd);
  virtual int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);

  // The real calls.
  static FileIo& system();
};

}  // namespace media

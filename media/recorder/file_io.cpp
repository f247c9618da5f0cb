/*
 * Hands each call straight to the operating system and returns its result with errno untouched, so
 * short writes and interrupted calls are left to the caller.
 */
#include "media/recorder/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace media {

int FileIo::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }

ssize_t FileIo::pwrite(int fd, const void* data, size_t bytes, off_t offset) {
  return ::pwrite(fd, data, bytes, offset);
}

int FileIo::fsync(int fd) { return ::fsync(fd); }

int FileIo::startWriteback(int fd, off_t offset, off_t bytes) {
  return ::sync_file_range(fd, offset, bytes, SYNC_FILE_RANGE_WRITE);
}

int FileIo::close(int fd) { return ::close(fd); }

int FileIo::linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) {
  return ::linkat(fromFolder, from, toFolder, to, flags);
}

int FileIo::rename(const char* from, const char* to) { return std::rename(from, to); }

int FileIo::unlink(const char* path) { return ::unlink(path); }

// One stateless object serves every caller; it is built on first use, which C++ guarantees happens
// once even when threads race.
FileIo& FileIo::system() {
  static FileIo io;
  return io;
}

}  // namespace media

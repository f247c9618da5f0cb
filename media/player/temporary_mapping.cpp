#include "media/player/temporary_mapping.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace media {

namespace {

// The file is made ready in steps this large (about six minutes of the accompaniment's PCM):
// few enough calls that growing costs nothing, and the file system's blocks come in long runs.
constexpr std::size_t kGrowthStep = std::size_t{64} << 20;

#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif

// A folder whose files are memory themselves (tmpfs, ramfs) would only move the PCM from
// anonymous memory to shared memory, and the runtime folder is usually capped at a tenth of
// RAM; a folder on a disk lets the system drop pages it has written back.
bool onDisk(const std::string& folder) {
  struct statfs about {};
  if (statfs(folder.c_str(), &about) != 0) return false;
  return about.f_type != TMPFS_MAGIC && about.f_type != RAMFS_MAGIC;
}

// Folders for the file, best first: the user's choice, then the system's temporary folders,
// then the runtime folder. A folder on a disk goes before one held in memory.
std::vector<std::string> candidateFolders() {
  std::vector<std::string> folders;
  for (const char* variable : {"TMPDIR"}) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0')
      folders.emplace_back(value);
  }
  folders.emplace_back("/var/tmp");
  folders.emplace_back("/tmp");
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime)
    folders.emplace_back(runtime);
  std::stable_partition(folders.begin(), folders.end(), onDisk);
  return folders;
}

// A file nobody else can open and that has no name: O_TMPFILE where the file system has it,
// else a named file unlinked at once.
int unnamedFileIn(const std::string& folder) {
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string pattern = folder + "/belmirra-accompaniment-XXXXXX";
  fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) unlink(pattern.c_str());
  return fd;
}

}  // namespace

TemporaryMapping::TemporaryMapping(std::size_t capacity) : capacity_(capacity) {
  for (const std::string& folder : candidateFolders()) {
    fd_ = unnamedFileIn(folder);
    if (fd_ < 0) continue;
    // Beyond the file's end the mapping is not backed yet; nothing touches it there, since the
    // file grows over a step before the writer writes into it, and a reader only reads what
    // was appended.
    void* at = mmap(nullptr, capacity_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd_, 0);
    if (at != MAP_FAILED) {
      base_ = static_cast<std::byte*>(at);
      folder_ = folder;
      return;
    }
    close(fd_);
    fd_ = -1;
  }
  void* at = mmap(nullptr, capacity_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at != MAP_FAILED) base_ = static_cast<std::byte*>(at);
}

TemporaryMapping::~TemporaryMapping() {
  if (base_ != nullptr) munmap(base_, capacity_);
  if (fd_ >= 0) close(fd_);
}

bool TemporaryMapping::reserveAhead(std::size_t end) {
  if (end <= allocated_) return true;
  const std::size_t next = std::min(capacity_, std::max(end, allocated_ + kGrowthStep));
  // Reserving the blocks first makes a full disk a clean error here, never a failed write
  // through the mapping (a SIGBUS) later; a file system without fallocate grows by ftruncate.
  if (fd_ >= 0 && fallocate(fd_, 0, static_cast<off_t>(allocated_),
                            static_cast<off_t>(next - allocated_)) != 0) {
    if (errno != EOPNOTSUPP || ftruncate(fd_, static_cast<off_t>(next)) != 0) {
      failure_ = std::strerror(errno);
      return false;
    }
  }
  // The step's pages come in one call, not in one page fault for every 4 KiB written: a
  // quarter of the kernel's time per hour of audio. Where the kernel cannot (before 5.14), the
  // writes fault the pages in as before.
  madvise(base_ + allocated_, next - allocated_, MADV_POPULATE_WRITE);
  allocated_ = next;
  return true;
}

bool TemporaryMapping::append(const void* bytes, std::size_t count) {
  if (count == 0) return true;
  if (base_ == nullptr) {
    failure_ = std::strerror(ENOMEM);
    return false;
  }
  if (count > capacity_ - size_) {
    failure_ = std::strerror(EFBIG);
    return false;
  }
  if (!reserveAhead(size_ + count)) return false;
  std::memcpy(base_ + size_, bytes, count);
  size_ += count;
  return true;
}

}  // namespace media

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
    // Beyond the file's end the mapping is not backed yet; nothing reads there, since a reader
    // only reads what was appended, and the file has grown over that by then.
    void* at = mmap(nullptr, capacity_, PROT_READ, MAP_SHARED | MAP_NORESERVE, fd_, 0);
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
  if (fd_ >= 0) {
    // Reserving the blocks now makes a full disk a clean error here rather than a failed
    // write-back later; a file system without fallocate grows by the writes alone.
    if (fallocate(fd_, 0, static_cast<off_t>(allocated_), static_cast<off_t>(next - allocated_)) !=
            0 &&
        errno != EOPNOTSUPP) {
      failure_ = std::strerror(errno);
      return false;
    }
  } else {
    // Anonymous memory: its pages come in one call a step, not one fault a page.
    madvise(base_ + allocated_, next - allocated_, MADV_POPULATE_WRITE);
  }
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
  if (fd_ < 0) {
    std::memcpy(base_ + size_, bytes, count);
    size_ += count;
    return true;
  }
  // Written through the file, not the mapping: the kernel copies into its page cache, which is
  // what the mapping shows, without a page fault for every 4 KiB written and without zeroing
  // the pages first. Written in large pieces (the decoder gathers them), an hour of audio
  // costs the kernel about 0.15 s, against 1.5 s written through the mapping.
  const auto* from = static_cast<const std::byte*>(bytes);
  for (std::size_t done = 0; done < count;) {
    const ssize_t wrote = pwrite(fd_, from + done, count - done, static_cast<off_t>(size_ + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      failure_ = std::strerror(wrote < 0 ? errno : ENOSPC);
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  size_ += count;
  return true;
}

}  // namespace media

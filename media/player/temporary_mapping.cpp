#include "media/player/temporary_mapping.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace media {

namespace {

// The file is made ready in steps this large (about six minutes of the accompaniment's PCM):
// few enough calls that growing costs nothing, and the file system's blocks come in long runs.
// Where a step does not fit, the file grows by what is needed.
constexpr std::size_t kGrowthStep = std::size_t{64} << 20;

#ifndef MADV_POPULATE_READ
constexpr int MADV_POPULATE_READ = 22;  // Linux 5.14
#endif
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14
#endif

std::size_t pageSize() {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// A folder whose files are memory themselves (tmpfs, ramfs) would only move the PCM from
// anonymous memory to shared memory, and the runtime folder is usually capped at a tenth of
// RAM; a folder on a disk lets the system drop pages it has written back.
bool onDisk(const std::string& folder) {
  struct statfs about {};
  if (statfs(folder.c_str(), &about) != 0) return false;
  return about.f_type != TMPFS_MAGIC && about.f_type != RAMFS_MAGIC;
}

// Bytes the folder's file system has free for an unprivileged file; 0 where it does not say.
std::size_t freeBytes(const std::string& folder) {
  struct statfs about {};
  if (statfs(folder.c_str(), &about) != 0) return 0;
  return static_cast<std::size_t>(about.f_bavail) * static_cast<std::size_t>(about.f_bsize);
}

std::string megabytes(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f MB", std::ceil(static_cast<double>(bytes) / 1e6));
  return text;
}

// mlock and munlock by the system call itself: the sanitizers put functions that do nothing
// in the place of the library's.
int lockPages(const void* at, std::size_t length) {
  return static_cast<int>(syscall(SYS_mlock, at, length));
}
int unlockPages(const void* at, std::size_t length) {
  return static_cast<int>(syscall(SYS_munlock, at, length));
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

// Makes the file ready for [from, to); errno tells why not. Reserving the blocks now makes a
// full disk a clean error here rather than a failed write-back later; a file system without
// fallocate grows by the writes alone.
bool allocate(int fd, std::size_t from, std::size_t to) {
  if (to <= from) return true;
  if (fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(to - from)) == 0) return true;
  return errno == EOPNOTSUPP;
}

// Writes all of `bytes` at `offset`; errno tells why not.
bool writeAll(int fd, const std::byte* bytes, std::size_t count, std::size_t offset) {
  for (std::size_t done = 0; done < count;) {
    const ssize_t wrote = pwrite(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace

TemporaryStorage TemporaryStorage::standard() {
  TemporaryStorage storage;
  if (const char* chosen = std::getenv("TMPDIR"); chosen != nullptr && *chosen != '\0')
    storage.folders.emplace_back(chosen);
  storage.folders.emplace_back("/var/tmp");
  storage.folders.emplace_back("/tmp");
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime)
    storage.folders.emplace_back(runtime);
  std::stable_partition(storage.folders.begin(), storage.folders.end(), onDisk);
  // An accompaniment is small beside the memory of any machine it is sung on; this much in
  // memory still leaves the rest of the desktop its room.
  const long pages = sysconf(_SC_PHYS_PAGES);
  storage.memoryLimit = pages > 0 ? static_cast<std::size_t>(pages) * pageSize() / 4 : 0;
  return storage;
}

TemporaryMapping::TemporaryMapping(std::size_t capacity, TemporaryStorage storage)
    : capacity_(capacity), storage_(std::move(storage)), growth_(kGrowthStep) {
  for (folderIndex_ = 0; folderIndex_ < storage_.folders.size(); ++folderIndex_) {
    const std::string& folder = storage_.folders[folderIndex_];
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

void TemporaryMapping::expect(std::size_t bytes) {
  expected_ = std::min(bytes, capacity_);
  if (fd_ < 0) return;
  // Where this folder has no room for all of it, the next that has takes it now, while there
  // is little to move; where none has, the bytes stay and move once they must.
  if (!allocate(fd_, allocated_, expected_)) {
    for (std::size_t next = folderIndex_ + 1; next < storage_.folders.size(); ++next) {
      if (moveToFolder(next, expected_)) return;
    }
    return;
  }
  allocated_ = std::max(allocated_, expected_);
}

bool TemporaryMapping::reserve(std::size_t end) {
  if (end <= allocated_) return true;
  if (fd_ >= 0) {
    const std::size_t step = std::min(capacity_, std::max(end, allocated_ + growth_));
    if (allocate(fd_, allocated_, step)) {
      allocated_ = step;
      return true;
    }
    // A step that does not fit: what is needed may still, and from now on the file grows by
    // what is needed.
    if (errno != ENOSPC || step == end) return false;
    growth_ = 0;
    if (!allocate(fd_, allocated_, end)) return false;
    allocated_ = end;
    return true;
  }
  if (end > storage_.memoryLimit) return false;
  const std::size_t step =
      std::min({capacity_, storage_.memoryLimit, std::max(end, allocated_ + kGrowthStep)});
  // Memory: its pages come in one call a step, not one fault a page.
  madvise(base_ + allocated_, step - allocated_, MADV_POPULATE_WRITE);
  allocated_ = step;
  return true;
}

bool TemporaryMapping::write(const std::byte* bytes, std::size_t count) {
  if (fd_ < 0) {
    std::memcpy(base_ + size_, bytes, count);
    return true;
  }
  // Written through the file, not the mapping: the kernel copies into its page cache, which is
  // what the mapping shows, without a page fault for every 4 KiB written and without zeroing
  // the pages first. Written in large pieces (the decoder gathers them), an hour of audio
  // costs the kernel about 0.15 s, against 1.5 s written through the mapping.
  return writeAll(fd_, bytes, count, size_);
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
  const std::size_t end = size_ + count;
  const auto* from = static_cast<const std::byte*>(bytes);
  while (!reserve(end) || !write(from, count)) {
    if (!moveToRoomFor(end)) return false;
  }
  size_ = end;
  return true;
}

bool TemporaryMapping::moveToRoomFor(std::size_t end) {
  if (fd_ >= 0) {
    for (std::size_t next = folderIndex_ + 1; next < storage_.folders.size(); ++next) {
      if (moveToFolder(next, std::max(end, expected_))) return true;
    }
    if (moveToMemory(end)) return true;
  }
  describeNoRoom(end);
  return false;
}

bool TemporaryMapping::moveToFolder(std::size_t index, std::size_t end) {
  const std::string& folder = storage_.folders[index];
  const int fd = unnamedFileIn(folder);
  if (fd < 0) return false;
  // The bytes so far are copied before the new file takes the old one's place: a reader sees
  // the same bytes at the same address throughout.
  if (!allocate(fd, 0, end) || !writeAll(fd, base_, size_, 0)) {
    close(fd);
    return false;
  }
  {
    std::lock_guard lock(layout_);
    void* at = mmap(base_, capacity_, PROT_READ, MAP_SHARED | MAP_NORESERVE | MAP_FIXED, fd, 0);
    if (at == MAP_FAILED) {
      close(fd);
      return false;
    }
    close(fd_);
    fd_ = fd;
  }
  folderIndex_ = index;
  folder_ = folder;
  allocated_ = end;
  growth_ = kGrowthStep;
  return true;
}

bool TemporaryMapping::moveToMemory(std::size_t end) {
  if (end > storage_.memoryLimit) return false;
  void* memory = mmap(nullptr, capacity_, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED) return false;
  madvise(memory, end, MADV_POPULATE_WRITE);
  std::memcpy(memory, base_, size_);
  {
    // Moved into place whole, its pages with it: a reader never sees the address unbacked.
    std::lock_guard lock(layout_);
    if (mremap(memory, capacity_, capacity_, MREMAP_MAYMOVE | MREMAP_FIXED, base_) == MAP_FAILED) {
      munmap(memory, capacity_);
      return false;
    }
    close(fd_);
    fd_ = -1;
  }
  folder_.clear();
  allocated_ = end;
  return true;
}

void TemporaryMapping::describeNoRoom(std::size_t end) {
  if (storage_.folders.empty()) {
    failure_ = "内存里放不下 " + megabytes(end);
    return;
  }
  // The singer's own choice of folder, or the system's first: the one to make room in.
  const std::string& folder = storage_.folders.front();
  const std::size_t needed = std::max(end, expected_);
  failure_ = "临时文件夹 " + folder + " 只剩 " + megabytes(freeBytes(folder)) + "，伴奏需要" +
             (expected_ > end ? " " : "至少 ") + megabytes(needed);
}

void TemporaryMapping::keepResident(std::size_t from, std::size_t to) {
  if (base_ == nullptr || to <= from) return;
  const std::size_t begin = from / pageSize() * pageSize();
  const std::size_t length = std::min(to, capacity_) - begin;
  std::lock_guard lock(layout_);
  // Locked, its pages are read in, mapped and stay so; where the system allows this process no
  // more locked memory, they are read in and mapped, and stay while they are used.
  if (lockPages(base_ + begin, length) != 0) madvise(base_ + begin, length, MADV_POPULATE_READ);
}

void TemporaryMapping::letGo(std::size_t from, std::size_t to) {
  if (base_ == nullptr || to <= from) return;
  // Whole pages only: the pages at either end may hold bytes still kept.
  const std::size_t begin = (from + pageSize() - 1) / pageSize() * pageSize();
  const std::size_t end = std::min(to, capacity_) / pageSize() * pageSize();
  if (end <= begin) return;
  std::lock_guard lock(layout_);
  unlockPages(base_ + begin, end - begin);
  // Memory holds the only copy: its pages stay.
  if (fd_ >= 0) madvise(base_ + begin, end - begin, MADV_DONTNEED);
}

}  // namespace media

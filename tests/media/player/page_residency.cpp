#include "tests/media/player/page_residency.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace media::testing {

namespace {

#ifndef MADV_PAGEOUT
constexpr int MADV_PAGEOUT = 21;  // Linux 5.4
#endif

std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// The whole pages around [from, from + bytes).
struct Span {
  std::uintptr_t first;
  std::size_t pages;
};
Span span(const void* from, std::size_t bytes) {
  const std::size_t page = pageSize();
  const auto begin = reinterpret_cast<std::uintptr_t>(from) / page * page;
  const auto end = (reinterpret_cast<std::uintptr_t>(from) + bytes + page - 1) / page * page;
  return {begin, (end - begin) / page};
}

}  // namespace

long pagesOf(const void* from, std::size_t bytes) {
  return static_cast<long>(span(from, bytes).pages);
}

namespace {

// The open file this process maps at `at`, found by its inode among the process's descriptors;
// -1 if none.
int fileMappedAt(const void* at) {
  std::ifstream maps("/proc/self/maps");
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::string perms, offset, device;
    unsigned long inode = 0;
    fields >> std::hex >> begin >> dash >> end >> perms >> offset >> device >> std::dec >> inode;
    if (address < begin || address >= end || inode == 0) continue;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      struct stat about {};
      const int fd = std::stoi(entry.path().filename().string());
      if (fstat(fd, &about) == 0 && about.st_ino == inode && S_ISREG(about.st_mode)) return fd;
    }
  }
  return -1;
}

}  // namespace

bool pushOut(const void* from, std::size_t bytes) {
  const Span pages = span(from, bytes);
  if (pages.pages == 0) return true;
  auto* at = reinterpret_cast<char*>(pages.first);
  const std::size_t length = pages.pages * pageSize();
  const int fd = fileMappedAt(at);
  if (fd < 0) {
    errno = ENOENT;
    return false;
  }
  // Written back first: only clean pages can go.
  if (fdatasync(fd) != 0) return false;
  // The pages this process maps, but for the locked ones: they refuse (EINVAL), and stop the
  // call at them, so a piece at a time, and a piece refused in smaller ones. A page cache of
  // large folios lets only a piece that holds a folio whole push it out: the pieces are no
  // smaller than the read-ahead's steps.
  const std::size_t piece = std::size_t{2} << 20;
  const std::size_t small = std::size_t{256} << 10;
  for (std::size_t done = 0; done < length; done += piece) {
    const std::size_t count = std::min(piece, length - done);
    if (syscall(SYS_madvise, at + done, count, MADV_PAGEOUT) == 0) continue;
    if (errno != EINVAL) return false;
    for (std::size_t part = done; part < done + count; part += small)
      syscall(SYS_madvise, at + part, std::min(small, done + count - part), MADV_PAGEOUT);
  }
  // And those it does not map, which are merely cached: all of the file's.
  errno = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  return errno == 0;
}

long residentPages(const void* from, std::size_t bytes) {
  const Span pages = span(from, bytes);
  std::vector<unsigned char> in(pages.pages);
  if (mincore(reinterpret_cast<void*>(pages.first), pages.pages * pageSize(), in.data()) != 0)
    return -1;
  long resident = 0;
  for (const unsigned char page : in) resident += page & 1;
  return resident;
}

long mappedPages(const void* from, std::size_t bytes) {
  const Span pages = span(from, bytes);
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<std::uint64_t> entries(pages.pages);
  const off_t offset = static_cast<off_t>(pages.first / pageSize() * sizeof(std::uint64_t));
  const auto wanted = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
  const ssize_t got = pread(fd, entries.data(), static_cast<std::size_t>(wanted), offset);
  close(fd);
  if (got != wanted) return -1;
  long mapped = 0;
  for (const std::uint64_t entry : entries) mapped += (entry >> 63) & 1;  // present in memory
  return mapped;
}

long lockedPages(const void* from, std::size_t bytes) {
  const Span pages = span(from, bytes);
  const std::uintptr_t begin = pages.first;
  const std::uintptr_t end = begin + pages.pages * pageSize();
  std::ifstream smaps("/proc/self/smaps");
  if (!smaps) return -1;
  long locked = 0;
  std::uintptr_t areaBegin = 0;
  std::uintptr_t areaEnd = 0;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind("VmFlags:", 0) == 0) {
      if (line.find(" lo") != std::string::npos && areaEnd > begin && areaBegin < end)
        locked +=
            static_cast<long>((std::min(end, areaEnd) - std::max(begin, areaBegin)) / pageSize());
      continue;
    }
    std::istringstream fields(line);
    std::uintptr_t first = 0;
    std::uintptr_t last = 0;
    char dash = 0;
    if (fields >> std::hex >> first >> dash >> last && dash == '-') {
      areaBegin = first;
      areaEnd = last;
    }
  }
  return locked;
}

}  // namespace media::testing

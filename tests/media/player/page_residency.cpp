#include "tests/media/player/page_residency.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace media::testing {

namespace {

#ifndef MADV_PAGEOUT
constexpr int MADV_PAGEOUT = 21;  // Linux 5.4
#endif
#ifndef MADV_POPULATE_READ
constexpr int MADV_POPULATE_READ = 22;  // Linux 5.14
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

bool pushOut(const void* from, std::size_t bytes) {
  const Span pages = span(from, bytes);
  if (pages.pages == 0) return true;
  auto* at = reinterpret_cast<void*>(pages.first);
  const std::size_t length = pages.pages * pageSize();
  // MADV_PAGEOUT reclaims only the pages the process maps: the file's pages that are merely
  // cached are mapped first, so that they are pushed out too.
  madvise(at, length, MADV_POPULATE_READ);
  if (msync(at, length, MS_SYNC) != 0) return false;
  return madvise(at, length, MADV_PAGEOUT) == 0;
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

}  // namespace media::testing

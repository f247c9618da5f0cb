// A growing array of bytes kept in a temporary file that is unlinked from its birth, so the
// system can page it out and nothing is left behind however the program ends. The whole
// capacity is mapped once, at an address that never moves: a pointer below size() stays valid
// for the mapping's life, so a reader needs no lock and never sees a remap. One thread appends,
// best in pieces of many pages; the file grows in large steps.
#pragma once

#include <cstddef>
#include <string>

namespace media {

class TemporaryMapping {
 public:
  // Any thread. Reserves `capacity` bytes of address space (not of memory) and makes the file
  // behind them. Where no file can be made, anonymous memory stands in, so appending still works.
  explicit TemporaryMapping(std::size_t capacity);
  ~TemporaryMapping();
  TemporaryMapping(const TemporaryMapping&) = delete;
  TemporaryMapping& operator=(const TemporaryMapping&) = delete;

  // Any thread. The first byte; the address never changes. Bytes below what the writer has
  // appended (and published, by its own means) may be read.
  const std::byte* data() const noexcept { return base_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Writer thread. Appends `count` bytes; false, with failure() set, once the capacity or the
  // file system's space runs out (nothing of this call is kept then).
  bool append(const void* bytes, std::size_t count);
  // Writer thread, after append() returned false: the system's reason (strerror).
  const std::string& failure() const { return failure_; }

  // Any thread. The folder the file lives in, or empty when anonymous memory stands in.
  const std::string& folder() const { return folder_; }

 private:
  bool reserveAhead(std::size_t end);

  std::byte* base_ = nullptr;
  std::size_t capacity_ = 0;
  int fd_ = -1;
  std::size_t size_ = 0;       // bytes appended
  std::size_t allocated_ = 0;  // bytes the file (or the memory) is made ready for
  std::string folder_;
  std::string failure_;
};

}  // namespace media

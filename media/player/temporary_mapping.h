// A growing array of bytes kept in a temporary file that is unlinked from its birth, so the
// system can page it out and nothing is left behind however the program ends. The whole
// capacity is mapped once, at an address that never moves: a pointer below size() stays valid
// for the mapping's life, so a reader needs no lock and never sees a remap. One thread appends,
// best in pieces of many pages.
//
// The file grows by what is needed. Where its folder runs out of room, the bytes move to the
// next folder that has room, and where none has, into memory: the same bytes at the same
// address, so a reader never notices.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace media {

// Where a TemporaryMapping may keep its bytes.
struct TemporaryStorage {
  // Folders for the file, best first.
  std::vector<std::string> folders;
  // The most bytes kept in memory where no folder has room.
  std::size_t memoryLimit = 0;

  // The system's: the user's temporary folder (TMPDIR), /var/tmp, /tmp, then the runtime
  // folder, those on a disk first; in memory, up to a quarter of the machine's.
  static TemporaryStorage standard();
};

class TemporaryMapping {
 public:
  // Any thread. Reserves `capacity` bytes of address space (not of memory) and makes the file
  // behind them in the first folder that takes one. Where none does, memory stands in.
  explicit TemporaryMapping(std::size_t capacity,
                            TemporaryStorage storage = TemporaryStorage::standard());
  ~TemporaryMapping();
  TemporaryMapping(const TemporaryMapping&) = delete;
  TemporaryMapping& operator=(const TemporaryMapping&) = delete;

  // Any thread. The first byte; the address never changes. Bytes below what the writer has
  // appended (and published, by its own means) may be read.
  const std::byte* data() const noexcept { return base_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Writer thread. About `bytes` will be appended in all (the length the media announce): the
  // file is made ready for them at once, in a folder with room for them where one has.
  void expect(std::size_t bytes);
  // Writer thread. Appends `count` bytes; false, with failure() set, once the capacity runs out
  // or neither a folder nor memory has room left (nothing of this call is kept then).
  bool append(const void* bytes, std::size_t count);
  // Writer thread, after append() returned false: why, in Chinese for the singer, naming the
  // folder and how much room it needs where room was what ran out.
  const std::string& failure() const { return failure_; }

  // Writer thread. The folder the file lives in now, or empty when memory holds the bytes.
  const std::string& folder() const { return folder_; }

  // Any thread but the audio thread, for bytes below what was appended. keepResident() reads
  // [from, to) into memory where it is not, and keeps it there and mapped, so a reader takes no
  // page fault on it (locked in memory where the system allows, else merely read in); letGo()
  // undoes that and, for a file, drops the pages from the process (they stay in the file, and
  // a reader brings them back). Both may be called for any range, again and again.
  void keepResident(std::size_t from, std::size_t to);
  void letGo(std::size_t from, std::size_t to);

 private:
  // The storage now in use has room for the bytes up to `end`.
  bool reserve(std::size_t end);
  // Writes [size_, size_ + count) into the storage now in use.
  bool write(const std::byte* bytes, std::size_t count);
  // The bytes so far move to the next folder with room for `end`, else into memory; false,
  // with failure_ set, where neither has room.
  bool moveToRoomFor(std::size_t end);
  bool moveToFolder(std::size_t index, std::size_t end);
  bool moveToMemory(std::size_t end);
  void describeNoRoom(std::size_t end);

  std::byte* base_ = nullptr;
  std::size_t capacity_ = 0;
  const TemporaryStorage storage_;
  std::size_t folderIndex_ = 0;  // of storage_.folders, while a file holds the bytes
  int fd_ = -1;                  // the file, or -1 in memory
  std::size_t size_ = 0;         // bytes appended
  std::size_t allocated_ = 0;    // bytes the file (or the memory) is made ready for
  std::size_t expected_ = 0;     // bytes announced, or 0
  std::size_t growth_;           // how far ahead of what is needed the file is made ready
  std::string folder_;
  std::string failure_;
  // Held while the storage behind the address is replaced, and by keepResident() and letGo(),
  // so they never act on the storage being left (nor drop pages of memory that holds the only
  // copy).
  mutable std::mutex layout_;
};

}  // namespace media

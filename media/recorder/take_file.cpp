#include "media/recorder/take_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace media {

using audio::Frames;

namespace {

// Address space mapped for a take: 64 GiB, some 190 hours. Only address space: the system
// gives memory to the pages written. Where the system grants less, less is tried.
constexpr std::array<std::size_t, 4> kCapacities = {std::size_t{64} << 30, std::size_t{16} << 30,
                                                    std::size_t{4} << 30, std::size_t{1} << 30};
// A plain WAV's 32-bit sizes reach this far; past it the header becomes RF64's.
constexpr std::uint64_t kPlainLimit = 0xFFFFFFFFULL;
// The ds64 chunk's body: RIFF size, data size, sample count (64-bit each), table length.
constexpr std::uint32_t kDs64Bytes = 28;

std::size_t headerBytes() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(std::max(4096L, page));
}

void put32(std::byte* at, std::uint32_t value) { std::memcpy(at, &value, 4); }
void put64(std::byte* at, std::uint64_t value) { std::memcpy(at, &value, 8); }
void putId(std::byte* at, const char* id) { std::memcpy(at, id, 4); }

std::byte* mapFile(int fd, std::size_t& capacity) {
  for (const std::size_t bytes : kCapacities) {
    void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base != MAP_FAILED) {
      capacity = bytes;
      return static_cast<std::byte*>(base);
    }
  }
  return nullptr;
}

}  // namespace

TakeFile::TakeFile(int fd, std::string path, std::byte* base, std::size_t capacity, off_t length)
    : fd_(fd), path_(std::move(path)), base_(base), capacity_(capacity), length_(length) {}

TakeFile::~TakeFile() {
  ::munmap(base_, capacity_);
  ::close(fd_);
}

std::unique_ptr<TakeFile> TakeFile::create(const std::string& path, int& error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  const auto fail = [&](int e) -> std::unique_ptr<TakeFile> {
    error = e;
    ::unlink(path.c_str());
    ::close(fd);
    return nullptr;
  };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
  const auto header = static_cast<off_t>(headerBytes());
  // The header's page is written before it is mapped, so a full disk shows here.
  const std::vector<std::byte> zeros(static_cast<std::size_t>(header));
  if (::pwrite(fd, zeros.data(), zeros.size(), 0) != header) return fail(errno ? errno : ENOSPC);
  std::size_t capacity = 0;
  std::byte* base = mapFile(fd, capacity);
  if (base == nullptr) return fail(errno);
  std::unique_ptr<TakeFile> file(new TakeFile(fd, path, base, capacity, header));
  file->writeHeader(0);
  return file;
}

std::optional<Frames> TakeFile::framesIn(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  const auto length = static_cast<std::uint64_t>(status.st_size);
  char riff[12];
  if (::pread(fd, riff, sizeof riff, 0) != sizeof riff) return std::nullopt;
  const bool rf64 = std::memcmp(riff, "RF64", 4) == 0;
  if ((!rf64 && std::memcmp(riff, "RIFF", 4) != 0) || std::memcmp(riff + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::uint64_t ds64Data = 0;
  bool pcm16Mono = false;
  for (std::uint64_t at = 12; at + 8 <= length;) {
    char id[4];
    std::uint32_t size = 0;
    if (::pread(fd, id, 4, static_cast<off_t>(at)) != 4 ||
        ::pread(fd, &size, 4, static_cast<off_t>(at + 4)) != 4)
      return std::nullopt;
    if (std::memcmp(id, "ds64", 4) == 0 && size >= kDs64Bytes) {
      if (::pread(fd, &ds64Data, 8, static_cast<off_t>(at + 16)) != 8) return std::nullopt;
    } else if (std::memcmp(id, "fmt ", 4) == 0 && size >= 16) {
      std::uint16_t format[8];
      if (::pread(fd, format, 16, static_cast<off_t>(at + 8)) != 16) return std::nullopt;
      pcm16Mono = format[0] == 1 && format[1] == 1 && format[7] == 16;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!pcm16Mono) return std::nullopt;
      const std::uint64_t bytes = rf64 && size == 0xFFFFFFFFU ? ds64Data : size;
      const std::uint64_t held = length - (at + 8);
      return static_cast<Frames>(std::min(bytes, held) / sizeof(std::int16_t));
    }
    at += 8 + size + (size & 1U);
  }
  return std::nullopt;
}

std::unique_ptr<TakeFile> TakeFile::adopt(int fd, const std::string& path, int& error) {
  const std::optional<Frames> frames = framesIn(fd);
  struct stat status {};
  const auto header = static_cast<off_t>(headerBytes());
  // Only a take file of this program (its audio starts on the page after the header) is taken
  // over, so its chunks map where its audio lies.
  if (!frames || ::fstat(fd, &status) != 0 || status.st_size < header) {
    error = EINVAL;
    ::close(fd);
    return nullptr;
  }
  {
    char id[4];
    if (::pread(fd, id, 4, header - 8) != 4 || std::memcmp(id, "data", 4) != 0) {
      error = EINVAL;
      ::close(fd);
      return nullptr;
    }
  }
  std::size_t capacity = 0;
  std::byte* base = mapFile(fd, capacity);
  if (base == nullptr) {
    error = errno;
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<TakeFile> file(new TakeFile(fd, path, base, capacity, status.st_size));
  // Whole chunks the file already holds count as reserved; growing the take reserves the rest.
  file->reserved_ = static_cast<std::size_t>((status.st_size - header) / kChunkBytes);
  file->writeHeader(*frames);
  return file;
}

void TakeFile::setUnsafe(int error) {
  int none = 0;
  unsafeErrno_.compare_exchange_strong(none, error != 0 ? error : EIO, std::memory_order_acq_rel);
}

std::int16_t* TakeFile::mappedChunk(std::size_t index) const {
  const std::size_t at = headerBytes() + index * kChunkBytes;
  if (at + kChunkBytes > capacity_) return nullptr;
  return reinterpret_cast<std::int16_t*>(base_ + at);
}

std::int16_t* TakeFile::reserveChunk(std::size_t index) {
  if (unsafeErrno() != 0) return nullptr;
  std::int16_t* chunk = mappedChunk(index);
  if (chunk == nullptr) {
    setUnsafe(EFBIG);
    return nullptr;
  }
  const auto offset = static_cast<off_t>(headerBytes() + index * kChunkBytes);
  if (index >= reserved_) {
    // Blocks reserved past the end leave the file's length as it is: it follows the take.
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, offset, kChunkBytes) != 0) {
      const int error = errno;
      if (error != EOPNOTSUPP && error != ENOSYS) {
        setUnsafe(error);
        return nullptr;
      }
      // No reservation here: zeros written claim the blocks as surely, at the cost of a file
      // that runs on past the audio by up to a chunk.
      const std::vector<std::byte> zeros(kChunkBytes);
      if (::pwrite(fd_, zeros.data(), zeros.size(), offset) != static_cast<ssize_t>(kChunkBytes)) {
        setUnsafe(errno != 0 ? errno : ENOSPC);
        return nullptr;
      }
      length_ = std::max<off_t>(length_, offset + static_cast<off_t>(kChunkBytes));
    }
    reserved_ = index + 1;
  }
  return chunk;
}

bool TakeFile::extendTo(Frames frames) {
  const auto length = static_cast<off_t>(headerBytes() + static_cast<std::size_t>(frames) * 2);
  if (length <= length_) return true;
  if (::ftruncate(fd_, length) != 0) {
    setUnsafe(errno);
    return false;
  }
  length_ = length;
  return true;
}

Frames TakeFile::lengthFrames() const {
  return static_cast<Frames>((static_cast<std::size_t>(length_) - headerBytes()) / 2);
}

void TakeFile::wrote(Frames frames) {
  if (frames != frames_.load(std::memory_order_relaxed)) writeHeader(frames);
  writes_.fetch_add(1, std::memory_order_release);
}

void TakeFile::writeHeader(Frames frames) {
  const std::size_t header = headerBytes();
  const auto dataBytes = static_cast<std::uint64_t>(frames) * 2;
  const std::uint64_t riffBytes = header - 8 + dataBytes;
  std::byte* h = base_;
  if (!headerWritten_) {
    // The fixed parts, written once.
    putId(h + 8, "WAVE");
    putId(h + 12, "JUNK");
    put32(h + 16, kDs64Bytes);
    putId(h + 48, "fmt ");
    put32(h + 52, 16);
    const std::uint16_t format[8] = {1, 1, 0, 0, 0, 0, 2, 16};
    std::memcpy(h + 56, format, 16);
    put32(h + 60, static_cast<std::uint32_t>(audio::kRate));
    put32(h + 64, static_cast<std::uint32_t>(audio::kRate * 2));
    putId(h + 72, "JUNK");
    put32(h + 76, static_cast<std::uint32_t>(header - 88));
    putId(h + header - 8, "data");
    headerWritten_ = true;
  }
  if (riffBytes > kPlainLimit || rf64_) {
    // RF64: the sizes move into the ds64 chunk, whose place the first JUNK chunk kept.
    put64(h + 20, riffBytes);
    put64(h + 28, dataBytes);
    put64(h + 36, static_cast<std::uint64_t>(frames));
    put32(h + 44, 0);
    if (!rf64_) {
      putId(h + 12, "ds64");
      put32(h + header - 4, 0xFFFFFFFFU);
      put32(h + 4, 0xFFFFFFFFU);
      putId(h, "RF64");
      rf64_ = true;
    }
  } else {
    put32(h + header - 4, static_cast<std::uint32_t>(dataBytes));
    put32(h + 4, static_cast<std::uint32_t>(riffBytes));
    putId(h, "RIFF");
  }
  frames_.store(frames, std::memory_order_release);
}

int TakeFile::startWriteback() { return ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE); }

int TakeFile::syncToDisk() { return ::fdatasync(fd_); }

void TakeFile::remove() { ::unlink(path_.c_str()); }

}  // namespace media

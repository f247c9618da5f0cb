#include "media/recorder/take_saver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "media/recorder/in_quotes.h"
#include "media/recorder/save_target.h"
#include "media/recorder/take_file.h"

namespace media {

namespace {

// Names tried before a save gives up on making its temporary file: names are random, so a
// second try only ever meets a leftover of the same name by chance.
constexpr int kNameAttempts = 8;
// Hex digits of the random part of a temporary name: 64 bits.
constexpr std::size_t kRandomDigits = 16;

bool diskFull(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

std::string writeFailure(int error, const SaveTarget& target) {
  if (diskFull(error)) {
    return saveFailure(target.path, "磁盘已满，请在" + inQuotes(target.folder) +
                                        "所在的磁盘上腾出空间后再保存（" + std::strerror(error) +
                                        "）。");
  }
  return saveFailure(target.path, std::string("写入时出错（") + std::strerror(error) + "）。");
}

std::string soundFileFailure(const char* reason, const SaveTarget& target) {
  return saveFailure(target.path, std::string("无法写入声音文件（") + reason + "）。");
}

// The file is written in whole blocks at offsets that are multiples of the block. libsndfile
// hands the audio over a 128 KiB run at a time, each shifted by the 44-byte header; written as
// they come, every run straddles two of the page cache's folios and the kernel makes up each
// 128 KiB of the file from five or six small ones, which made the writes take about twice as
// long. 128 KiB is the take's own chunk; larger blocks measured no faster, and on a virtual
// machine now and then several times slower, the kernel then reaching for large folios whose
// memory the host has yet to hand over.
constexpr sf_count_t kWriteBlock = 128 * 1024;
// Every this many bytes written, the disk is asked to start writing them back, so that it works
// while the rest is still being copied into the page cache and the fsync at the end finds little
// left to do. A few MiB keeps the disk's queue fed without a request for every block.
constexpr sf_count_t kWritebackStep = 8 << 20;

// Errors of the writeback request that only say it cannot be had here (a file system or sandbox
// without it) or not just now; the fsync then does the whole work as it would have anyway.
bool writebackUnavailable(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ESPIPE ||
         error == ENOMEM;
}

// libsndfile writes through these, so every failed or short write is seen here; libsndfile
// itself does not report all of them (a failed header rewrite at close, for one). What it
// writes is gathered into whole blocks first (kWriteBlock); flush() writes out the rest.
struct VirtualFile {
  FileIo& io;
  int fd;
  sf_count_t position = 0;
  sf_count_t length = 0;
  int error = 0;  // the first failure's errno
  // Bytes written but not yet handed to the system: those from `pendingFrom` on, all within the
  // block that holds `pendingFrom`.
  std::unique_ptr<char[]> pending = std::make_unique<char[]>(kWriteBlock);
  sf_count_t pendingFrom = 0;
  sf_count_t pendingBytes = 0;
  // Written back from the start up to here, or asked to be.
  sf_count_t writebackRequested = 0;
  bool writebackHints = true;

  sf_count_t pendingEnd() const { return pendingFrom + pendingBytes; }

  // Asks the disk to start on the whole steps written so far, up to `end`.
  void startWriteback(sf_count_t end) {
    const sf_count_t upTo = end / kWritebackStep * kWritebackStep;
    if (!writebackHints || upTo <= writebackRequested) return;
    if (io.startWriteback(fd, writebackRequested, upTo - writebackRequested) != 0) {
      if (writebackUnavailable(errno)) {
        writebackHints = false;
      } else if (error == 0) {
        error = errno;
      }
      return;
    }
    writebackRequested = upTo;
  }

  // Hands the pending bytes to the system; false once anything failed.
  bool flush() {
    sf_count_t done = 0;
    while (error == 0 && done < pendingBytes) {
      const ssize_t n = io.pwrite(fd, pending.get() + done,
                                  static_cast<size_t>(pendingBytes - done), pendingFrom + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A write that makes no progress is a full disk unless it says otherwise.
        error = n < 0 ? errno : ENOSPC;
        break;
      }
      done += n;
    }
    if (error == 0) startWriteback(pendingEnd());
    pendingFrom = pendingEnd();
    pendingBytes = 0;
    return error == 0;
  }

  // Takes `bytes` at `position` into the pending block, writing each block out once it is whole.
  // Returns the bytes taken, fewer once a write failed.
  sf_count_t write(const char* data, sf_count_t bytes) {
    if (error != 0) return 0;
    if (pendingBytes > 0 && position != pendingEnd()) flush();
    if (pendingBytes == 0) pendingFrom = position;
    sf_count_t done = 0;
    while (error == 0 && done < bytes) {
      const sf_count_t blockEnd = (pendingFrom / kWriteBlock + 1) * kWriteBlock;
      const sf_count_t n = std::min(bytes - done, blockEnd - pendingEnd());
      std::memcpy(pending.get() + pendingBytes, data + done, static_cast<std::size_t>(n));
      pendingBytes += n;
      done += n;
      if (pendingEnd() == blockEnd && !flush()) return 0;
    }
    position += done;
    length = std::max(length, position);
    return done;
  }
};

sf_count_t fileLength(void* user) { return static_cast<VirtualFile*>(user)->length; }

sf_count_t fileSeek(sf_count_t offset, int whence, void* user) {
  auto& f = *static_cast<VirtualFile*>(user);
  switch (whence) {
    case SEEK_SET:
      f.position = offset;
      break;
    case SEEK_CUR:
      f.position += offset;
      break;
    case SEEK_END:
      f.position = f.length + offset;
      break;
    default:
      return -1;
  }
  return f.position;
}

sf_count_t fileRead(void* data, sf_count_t bytes, void* user) {
  auto& f = *static_cast<VirtualFile*>(user);
  // What is read back must be in the file first.
  if (!f.flush()) return 0;
  const ssize_t n = ::pread(f.fd, data, static_cast<size_t>(bytes), f.position);
  if (n < 0) {
    if (f.error == 0) f.error = errno;
    return 0;
  }
  f.position += n;
  return n;
}

sf_count_t fileWrite(const void* data, sf_count_t bytes, void* user) {
  return static_cast<VirtualFile*>(user)->write(static_cast<const char*>(data), bytes);
}

sf_count_t fileTell(void* user) { return static_cast<VirtualFile*>(user)->position; }

// Writes the take's audio into `fd`; returns an error text, empty on success.
std::string writeWave(const Take& take, FileIo& io, int fd, const SaveTarget& target) {
  VirtualFile file{.io = io, .fd = fd};
  SF_VIRTUAL_IO callbacks{fileLength, fileSeek, fileRead, fileWrite, fileTell};
  SF_INFO info{};
  info.samplerate = static_cast<int>(audio::kRate);
  info.channels = 1;
  // A plain PCM WAV while its 32-bit sizes hold the take (with room for the header), RF64
  // beyond: a plain WAV's sizes would silently wrap there.
  constexpr sf_count_t kPlainWaveLimit = 0xFFFFFFFFLL - (1 << 20);
  const bool large = take.size() * static_cast<sf_count_t>(sizeof(std::int16_t)) > kPlainWaveLimit;
  info.format = (large ? SF_FORMAT_RF64 : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
  SNDFILE* sf = sf_open_virtual(&callbacks, SFM_WRITE, &info, &file);
  if (sf == nullptr) {
    return file.error != 0 ? writeFailure(file.error, target)
                           : soundFileFailure(sf_strerror(nullptr), target);
  }
  // Should the take be near the limit after all, RF64 turns back into a plain WAV if it fits.
  if (large) sf_command(sf, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
  bool shortWrite = false;
  take.forEachRun(0, [&](std::span<const std::int16_t> run) {
    const auto n = static_cast<sf_count_t>(run.size());
    shortWrite = sf_writef_short(sf, run.data(), n) != n;
    return !shortWrite;
  });
  if (!shortWrite) sf_command(sf, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  std::string sfError;
  if (sf_error(sf) != SF_ERR_NO_ERROR) sfError = sf_strerror(sf);
  sf_close(sf);
  file.flush();
  if (file.error != 0) return writeFailure(file.error, target);
  if (shortWrite) return writeFailure(ENOSPC, target);
  if (!sfError.empty()) return soundFileFailure(sfError.c_str(), target);
  return {};
}

std::string syncFolder(FileIo& io, const std::string& folder) {
  const int fd = io.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int synced = io.fsync(fd);
  const int error = errno;
  io.close(fd);
  return synced == 0 ? std::string() : std::strerror(error);
}

std::string randomTemporaryName() {
  static std::random_device device;
  const std::uint64_t bits = (std::uint64_t{device()} << 32) | device();
  char digits[kRandomDigits + 1];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(bits));
  return std::string(kTemporaryPrefix) + digits + std::string(kTemporarySuffix);
}

bool isTemporaryName(std::string_view name) {
  if (name.size() != kTemporaryPrefix.size() + kRandomDigits + kTemporarySuffix.size())
    return false;
  if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
  const std::string_view digits = name.substr(kTemporaryPrefix.size(), kRandomDigits);
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the file at `fd` is a whole WAV (or RF64): its RIFF size spans the file exactly, as
// only the header a save rewrites once all its audio is written says. A save killed before
// that leaves the sizes it began with.
bool wholeWave(int fd, const struct stat& status) {
  char head[28];
  if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  if (std::memcmp(head + 8, "WAVE", 4) != 0) return false;
  std::uint64_t riffBytes = 0;
  if (std::memcmp(head, "RIFF", 4) == 0) {
    std::uint32_t size = 0;
    std::memcpy(&size, head + 4, 4);
    riffBytes = size;
  } else if (std::memcmp(head, "RF64", 4) == 0 && std::memcmp(head + 12, "ds64", 4) == 0) {
    std::memcpy(&riffBytes, head + 20, 8);
  } else {
    return false;
  }
  return riffBytes + 8 == static_cast<std::uint64_t>(status.st_size) &&
         TakeFile::framesIn(fd).value_or(0) > 0;
}

// A visible name beside the leftover for the whole take a killed save left, from when it was
// written: "未保存完的录音 2025-03-07 21.05.33.wav", with " (2)" and on should that be taken.
void keepLeftover(int folderFd, const char* name, const struct stat& status) {
  char when[32];
  tm local{};
  ::localtime_r(&status.st_mtim.tv_sec, &local);
  std::strftime(when, sizeof when, "%Y-%m-%d %H.%M.%S", &local);
  for (int attempt = 1; attempt < 100; ++attempt) {
    std::string kept = std::string("未保存完的录音 ") + when;
    if (attempt > 1) kept += " (" + std::to_string(attempt) + ")";
    kept += ".wav";
    if (::renameat2(folderFd, name, folderFd, kept.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EEXIST) return;
  }
}

// Clears away the temporary files that saves into `folder` left when they were killed: those
// whose lock nobody holds. One being written by a running save is locked and stays. A whole take
// (the save was killed after its flush, before the rename) may be the only copy of it left: it
// is kept under a visible name; only the part of a take is removed.
void removeLeftovers(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int folderFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (!isTemporaryName(entry->d_name)) continue;
    const int fd =
        ::openat(folderFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(folderFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(opened, named)) {
      // A whole take that cannot be renamed stays as it is: it is never removed unasked.
      if (wholeWave(fd, opened)) {
        keepLeftover(folderFd, entry->d_name, opened);
      } else {
        ::unlinkat(folderFd, entry->d_name, 0);
      }
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// The file a save writes before it becomes the target: open and locked, nameless where the
// file system allows, else under a temporary name.
struct TemporaryFile {
  int fd = -1;
  std::string path;  // empty while it has no name
  int error = 0;     // errno of the failure to make one
};

TemporaryFile makeNamelessFile(FileIo& io, const std::string& folder) {
  TemporaryFile file;
  file.fd = io.open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (file.fd < 0) {
    file.error = errno;
    return file;
  }
  // Locked before it has a name, so no other save ever takes it for a leftover.
  ::flock(file.fd, LOCK_EX);
  return file;
}

TemporaryFile makeNamedFile(FileIo& io, const std::string& folder) {
  TemporaryFile file;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string path = (std::filesystem::path(folder) / randomTemporaryName()).string();
    const int fd = io.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      file.error = errno;
      if (file.error == EEXIST) continue;
      return file;
    }
    // Another save may have taken the fresh file for a leftover before this lock and removed
    // it; then the name is no longer this file's and another is tried.
    ::flock(fd, LOCK_EX);
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && sameFile(opened, named)) {
      file.fd = fd;
      file.path = path;
      file.error = 0;
      return file;
    }
    io.close(fd);
    file.error = EEXIST;
  }
  return file;
}

// Gives the nameless file a temporary name in `folder`; returns errno, 0 on success.
int nameFile(FileIo& io, TemporaryFile& file, const std::string& folder) {
  const std::string handle = "/proc/self/fd/" + std::to_string(file.fd);
  int error = EEXIST;
  for (int attempt = 0; attempt < kNameAttempts && error == EEXIST; ++attempt) {
    const std::string path = (std::filesystem::path(folder) / randomTemporaryName()).string();
    if (io.linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        // Without /proc, the same through the descriptor itself (needs CAP_DAC_READ_SEARCH).
        (errno == ENOENT && io.linkat(file.fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0)) {
      file.path = path;
      return 0;
    }
    error = errno;
  }
  return error;
}

// The file a save replaces, held open across the rename: the system frees a file (its pages in
// the page cache, its blocks) when the last link and the last descriptor go, so without this it
// does so inside the rename, some 20 ms for a half-hour take, while the singer waits.
// release() lets that happen on a thread of its own instead.
class ReplacedFile {
 public:
  ReplacedFile(FileIo& io, const std::string& path) {
    // Only a plain file: opening anything else (a device) may do something of its own.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    fd_ = io.open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
  }
  ReplacedFile(const ReplacedFile&) = delete;
  ReplacedFile& operator=(const ReplacedFile&) = delete;
  ~ReplacedFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Once the file is no longer linked: closes it on a thread of its own, which the system lets
  // finish even at exit. Not through FileIo: that may be gone by then, and nothing here can
  // fail the save.
  void release() {
    if (fd_ < 0) return;
    try {
      std::thread([fd = fd_] { ::close(fd); }).detach();
      fd_ = -1;
    } catch (const std::system_error&) {
      // No thread to be had: the destructor closes it here.
    }
  }

 private:
  int fd_ = -1;
};

// Writes, flushes and names the temporary file; returns an error text, empty on success, and
// the identity of what was written.
std::string fillTemporaryFile(const Take& take, FileIo& io, TemporaryFile& file,
                              const SaveTarget& target, FileIdentity& written) {
  // An existing file keeps its permission bits.
  struct stat existing {};
  if (::stat(target.path.c_str(), &existing) == 0) ::fchmod(file.fd, existing.st_mode & 07777);

  std::string error = writeWave(take, io, file.fd, target);
  if (!error.empty()) return error;
  if (io.fsync(file.fd) != 0) return writeFailure(errno, target);
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return writeFailure(errno, target);
  written = FileIdentity::of(status);
  if (file.path.empty()) {
    if (const int linkError = nameFile(io, file, target.folder); linkError != 0) {
      return saveFailure(target.path, std::string("无法把写好的录音放进文件夹（") +
                                          std::strerror(linkError) + "）。");
    }
  }
  return {};
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& status) {
  return {.device = status.st_dev,
          .inode = status.st_ino,
          .bytes = status.st_size,
          .modified = status.st_mtim};
}

bool FileIdentity::operator==(const FileIdentity& other) const {
  return device == other.device && inode == other.inode && bytes == other.bytes &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

std::optional<FileIdentity> identityOfFile(const std::string& path) {
  struct stat status {};
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity::of(status);
}

SaveResult saveTake(const Take& take, std::string_view fileName, FileIo& io) {
  SaveResult result;
  const SaveTarget target = resolveSaveTarget(fileName);
  result.path = target.path;
  if (!target.error.empty()) {
    result.error = target.error;
    return result;
  }

  removeLeftovers(target.folder);
  TemporaryFile file = makeNamelessFile(io, target.folder);
  // Not every file system has nameless files (nor every kernel); a named one serves as well.
  if (file.fd < 0) file = makeNamedFile(io, target.folder);
  if (file.fd < 0) {
    if (diskFull(file.error)) {
      result.error = writeFailure(file.error, target);
    } else {
      result.error = saveFailure(target.path, "无法在文件夹" + inQuotes(target.folder) +
                                                  "中建立文件（" + std::strerror(file.error) +
                                                  "），请检查文件夹是否允许写入。");
    }
    return result;
  }

  std::string error = fillTemporaryFile(take, io, file, target, result.written);
  ReplacedFile replaced(io, target.path);
  if (error.empty() && io.rename(file.path.c_str(), target.path.c_str()) != 0) {
    error = saveFailure(
        target.path, std::string("无法把写好的录音换成这个文件（") + std::strerror(errno) + "）。");
  }
  if (!error.empty() && !file.path.empty()) io.unlink(file.path.c_str());
  // Closed only now: its lock keeps the temporary name from other saves until it is gone. The
  // data reached the disk with the fsync before, so a failing close has nothing more to say.
  io.close(file.fd);
  if (!error.empty()) {
    result.error = error;
    return result;
  }
  // The rename itself reaches the disk only with the folder.
  if (const std::string folderError = syncFolder(io, target.folder); !folderError.empty()) {
    result.error = "录音已写入" + inQuotes(target.path) + "，但无法确认它已存到磁盘上（" +
                   folderError + "）。";
    return result;
  }
  replaced.release();
  result.ok = true;
  return result;
}

}  // namespace media

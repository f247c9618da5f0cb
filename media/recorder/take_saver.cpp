#include "media/recorder/take_saver.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "media/recorder/save_target.h"

namespace media {

namespace {

std::string inQuotes(const std::string& text) { return "“" + text + "”"; }

bool diskFull(int error) { return error == ENOSPC || error == EFBIG || error == EDQUOT; }

std::string writeFailure(int error, const std::string& folder) {
  if (diskFull(error)) {
    return "无法保存录音：磁盘已满，请在" + inQuotes(folder) + "所在的磁盘上腾出空间后再保存（" +
           std::strerror(error) + "）。";
  }
  return "无法保存录音：写入文件夹" + inQuotes(folder) + "时出错（" + std::strerror(error) + "）。";
}

// libsndfile writes through these, so every failed or short write is seen here; libsndfile
// itself does not report all of them (a failed header rewrite at close, for one).
struct VirtualFile {
  FileIo& io;
  int fd;
  sf_count_t position = 0;
  sf_count_t length = 0;
  int error = 0;  // the first failure's errno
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
  const ssize_t n = ::pread(f.fd, data, static_cast<size_t>(bytes), f.position);
  if (n < 0) {
    if (f.error == 0) f.error = errno;
    return 0;
  }
  f.position += n;
  return n;
}

sf_count_t fileWrite(const void* data, sf_count_t bytes, void* user) {
  auto& f = *static_cast<VirtualFile*>(user);
  sf_count_t done = 0;
  while (done < bytes) {
    const ssize_t n = f.io.pwrite(f.fd, static_cast<const char*>(data) + done,
                                  static_cast<size_t>(bytes - done), f.position + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that makes no progress is a full disk unless it says otherwise.
      if (f.error == 0) f.error = n < 0 ? errno : ENOSPC;
      break;
    }
    done += n;
  }
  f.position += done;
  f.length = std::max(f.length, f.position);
  return done;
}

sf_count_t fileTell(void* user) { return static_cast<VirtualFile*>(user)->position; }

// A name beside the target that no other save uses at the same time.
std::string temporaryName(const std::filesystem::path& target) {
  static std::atomic<unsigned> counter{0};
  std::string name = ".";
  name.append(target.filename().string());
  name.append(".").append(std::to_string(::getpid()));
  name.append(".").append(std::to_string(counter++)).append(".part");
  return (target.parent_path() / name).string();
}

// Writes the take's audio into `fd`; returns an error text, empty on success.
std::string writeWave(const Take& take, FileIo& io, int fd, const std::string& folder) {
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
    return file.error != 0
               ? writeFailure(file.error, folder)
               : std::string("无法保存录音：无法写入声音文件（") + sf_strerror(nullptr) + "）。";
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
  if (file.error != 0) return writeFailure(file.error, folder);
  if (shortWrite) return writeFailure(ENOSPC, folder);
  if (!sfError.empty()) return "无法保存录音：无法写入声音文件（" + sfError + "）。";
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

}  // namespace

SaveResult saveTake(const Take& take, std::string_view fileName, FileIo& io) {
  SaveResult result;
  const SaveTarget target = resolveSaveTarget(fileName);
  if (target.path.empty()) {
    result.error = target.error;
    return result;
  }
  result.path = target.path;

  const std::string temporary = temporaryName(target.path);
  const int fd = io.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    if (diskFull(error)) {
      result.error = writeFailure(error, target.folder);
    } else {
      result.error = "无法保存录音：无法在文件夹" + inQuotes(target.folder) + "中建立文件（" +
                     std::strerror(error) + "），请检查文件夹是否允许写入。";
    }
    return result;
  }
  // An existing file keeps its permission bits.
  struct stat existing {};
  if (::stat(target.path.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);

  std::string error = writeWave(take, io, fd, target.folder);
  if (error.empty() && io.fsync(fd) != 0) error = writeFailure(errno, target.folder);
  if (io.close(fd) != 0 && error.empty()) error = writeFailure(errno, target.folder);
  if (error.empty() && io.rename(temporary.c_str(), target.path.c_str()) != 0) {
    error = "无法保存录音：无法把文件换成" + inQuotes(target.path) + "（" + std::strerror(errno) +
            "）。";
  }
  if (!error.empty()) {
    ::unlink(temporary.c_str());
    result.error = error;
    return result;
  }
  // The rename itself reaches the disk only with the folder.
  if (const std::string folderError = syncFolder(io, target.folder); !folderError.empty()) {
    result.error = "录音已写入" + inQuotes(target.path) + "，但无法确认它已存到磁盘上（" +
                   folderError + "）。";
    return result;
  }
  result.ok = true;
  return result;
}

}  // namespace media

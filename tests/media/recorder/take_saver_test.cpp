// Saving the take: a correct WAV file, or a reported failure that leaves everything as it was.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media/recorder/save_target.h"
#include "media/recorder/take_saver.h"
#include "recording_rig.h"
#include "tests/support/read_only_folder.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wait_until.h"
#include "tests/support/wav_file.h"

namespace media::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::int16_t> pattern(std::size_t frames) {
  std::vector<std::int16_t> samples(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    samples[i] = static_cast<std::int16_t>((i * 2654435761u) >> 16);
  }
  return samples;
}

Take takeOf(const std::vector<std::int16_t>& samples) {
  Take take;
  take.write(0, samples);
  return take;
}

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Descriptors this process holds open.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// The saved file as libsndfile reads it, every frame its header promises there.
test_support::WavContents readWithLibsndfile(const fs::path& path) {
  test_support::WavContents file = test_support::readWav(path.string());
  EXPECT_TRUE(file.opened) << "libsndfile cannot read " << path << ": " << file.error;
  EXPECT_EQ(file.samples.size(), static_cast<std::size_t>(file.frames * file.channels)) << path;
  return file;
}

std::vector<std::int16_t> readWithSox(const fs::path& path) {
  const std::string command = "sox '" + path.string() + "' -t raw -e signed -b 16 -L - 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<std::int16_t> samples;
  std::int16_t sample;
  while (std::fread(&sample, sizeof sample, 1, pipe) == 1) samples.push_back(sample);
  EXPECT_EQ(::pclose(pipe), 0) << "sox failed on " << path;
  return samples;
}

// A temporary folder standing in for the user's home, with the environment pointed at it.
class SaveFixture : public ::testing::Test {
 protected:
  SaveFixture() {
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }

  const test_support::TemporaryFolder folder_{"belmirra-save"};
  const fs::path root_ = folder_.path();
  const fs::path home_ = root_ / "home";
  const std::vector<std::int16_t> samples_ = pattern(100'003);
  const Take take_ = takeOf(samples_);
};

TEST_F(SaveFixture, WritesAPlainWaveThatLibsndfileAndSoxReadBack) {
  const fs::path target = root_ / "我的歌.wav";
  const SaveResult result = saveTake(take_, target.string());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(contents(target).substr(0, 4), "RIFF");  // no RF64 below 4 GiB
  const test_support::WavContents file = readWithLibsndfile(target);
  EXPECT_EQ(file.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(file.channels, 1);
  EXPECT_EQ(file.rate, 48000);
  EXPECT_EQ(file.samples, samples_);
  EXPECT_EQ(readWithSox(target), samples_);
  EXPECT_EQ(entries(root_), (std::set<std::string>{"home", "我的歌.wav"}));
}

TEST_F(SaveFixture, EmptyTakeIsAValidEmptyWave) {
  const fs::path target = root_ / "empty.wav";
  ASSERT_TRUE(saveTake(Take(), target.string()).ok);
  EXPECT_EQ(readWithLibsndfile(target).frames, 0);
}

TEST_F(SaveFixture, OverwritingKeepsThePermissionBitsAndNewFilesFollowTheUmask) {
  const fs::path existing = root_ / "old.wav";
  writeFile(existing, "old take");
  ::chmod(existing.c_str(), 0640);
  ASSERT_TRUE(saveTake(take_, existing.string()).ok);
  struct stat st {};
  ::stat(existing.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readWithLibsndfile(existing).samples, samples_);

  const mode_t previous = ::umask(027);
  const fs::path fresh = root_ / "new.wav";
  ASSERT_TRUE(saveTake(take_, fresh.string()).ok);
  ::umask(previous);
  ::stat(fresh.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(SaveFixture, SymbolicLinkIsFollowedAndItsFileReplaced) {
  fs::create_directories(root_ / "real");
  fs::create_directories(root_ / "links");
  writeFile(root_ / "real" / "take.wav", "old");
  fs::create_symlink("../real/take.wav", root_ / "links" / "take.wav");
  const SaveResult result = saveTake(take_, (root_ / "links" / "take.wav").string());
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_TRUE(fs::is_symlink(root_ / "links" / "take.wav"));
  EXPECT_EQ(readWithLibsndfile(root_ / "real" / "take.wav").samples, samples_);
  EXPECT_EQ(entries(root_ / "links"), std::set<std::string>{"take.wav"});
}

struct NameCase {
  std::string name;
  const char* userDirs;  // contents of user-dirs.dirs, or null for none
  std::string fileName;
  std::string expected;  // relative to the home folder
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class SaveNames : public SaveFixture, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SaveNames, LandWhereTheUserExpects) {
  const NameCase& c = GetParam();
  if (c.userDirs != nullptr) {
    fs::create_directories(root_ / "config");
    writeFile(root_ / "config" / "user-dirs.dirs", c.userDirs);
  }
  const SaveResult result = saveTake(take_, c.fileName);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.path, (home_ / c.expected).string());
  EXPECT_EQ(readWithLibsndfile(home_ / c.expected).samples, samples_);
  EXPECT_EQ(entries(home_ / fs::path(c.expected).parent_path()),
            std::set<std::string>{fs::path(c.expected).filename()});
}

// 83 characters of three bytes each and two of one: with ".wav", the 255 bytes a name may have.
std::string longestStem() {
  std::string stem;
  for (int i = 0; i < 83; ++i) stem += "歌";
  return stem + "ab";
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaveNames,
    ::testing::Values(
        NameCase{"BareNameToMusicFolder", nullptr, "我的歌.wav", "Music/我的歌.wav"},
        NameCase{"BareNameToXdgMusicFolder",
                 "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                 "XDG_MUSIC_DIR=\"$HOME/歌曲\"\n",
                 "take.wav", "歌曲/take.wav"},
        NameCase{"TildeIsHome", nullptr, "~/take.wav", "take.wav"},
        NameCase{"NoExtensionGetsWav", nullptr, "第二遍", "Music/第二遍.wav"},
        NameCase{"ADotAtTheEndGetsWav", nullptr, "~/take.", "take.wav"},
        NameCase{"AnotherExtensionStays", nullptr, "~/take.v2", "take.v2"},
        NameCase{"LongestChineseName", nullptr, "~/" + longestStem(), longestStem() + ".wav"}),
    [](const auto& info) { return info.param.name; });

struct FailureCase {
  std::string name;
  std::string fileName;  // "{root}" stands for the fixture's root
  const char* reason;    // what the message must say
  std::string shown;     // the whole path it must name, "" for none
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SaveFailures : public SaveFixture, public ::testing::WithParamInterface<FailureCase> {
 protected:
  std::string atRoot(std::string text) const {
    if (const auto at = text.find("{root}"); at != std::string::npos) {
      text.replace(at, 6, root_.string());
    }
    return text;
  }
};

TEST_P(SaveFailures, SayWhyAndLeaveEverythingAsItWas) {
  const FailureCase& c = GetParam();
  writeFile(root_ / "plain-file", "not a folder");
  fs::create_directories(root_ / "folder.wav");
  const auto before = entries(root_);
  const SaveResult result = saveTake(take_, atRoot(c.fileName));
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.error.starts_with("无法")) << result.error;
  EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
  if (!c.shown.empty()) {
    EXPECT_NE(result.error.find("“" + atRoot(c.shown) + "”"), std::string::npos) << result.error;
  }
  EXPECT_EQ(entries(root_), before);
  EXPECT_EQ(contents(root_ / "plain-file"), "not a folder");
  EXPECT_TRUE(fs::is_empty(root_ / "folder.wav"));
}

std::string tooLongName() {
  std::string name = "{root}/";
  for (int i = 0; i < 86; ++i) name += "歌";
  return name + ".wav";  // 262 bytes
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaveFailures,
    ::testing::Values(
        FailureCase{"EmptyName", "", "没有给出文件名", ""},
        FailureCase{"OnlyBlanks", " \t\u3000 ", "没有给出文件名", ""},
        FailureCase{"EndsInASlash", "{root}/folder.wav/", "没有给出文件名", "{root}/folder.wav/"},
        FailureCase{"MissingFolder", "{root}/nowhere/take.wav", "不存在",
                    "{root}/nowhere/take.wav"},
        FailureCase{"FolderIsAFile", "{root}/plain-file/take.wav", "不是文件夹",
                    "{root}/plain-file/take.wav"},
        FailureCase{"TargetIsAFolder", "{root}/folder.wav", "是一个文件夹", "{root}/folder.wav"},
        FailureCase{"NameTooLong", tooLongName(), "文件名太长", tooLongName()}),
    [](const auto& info) { return info.param.name; });

TEST_F(SaveFixture, ReadOnlyFolderIsReported) {
  const fs::path folder = root_ / "locked";
  fs::create_directories(folder);
  writeFile(folder / "take.wav", "old take");
  const test_support::ReadOnlyFolder locked(folder.string());
  if (!locked.readOnly()) GTEST_SKIP() << "no folder can be made read-only here";
  const SaveResult result = saveTake(take_, (folder / "take.wav").string());
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("允许写入"), std::string::npos) << result.error;
  EXPECT_EQ(contents(folder / "take.wav"), "old take");
  EXPECT_EQ(entries(folder), std::set<std::string>{"take.wav"});
}

// The real calls, with one of them made to fail.
struct Fault {
  enum class Call {
    kOpen,
    kWrite,
    kDiskFull,
    kHeaderRewrite,
    kShortWrite,
    kStalledWrite,
    kFsync,
    kLink,
    kRename
  };
  Call call;
  int error;
  off_t fullAt = 0;  // for kDiskFull: the bytes of the file that fit on the disk
};

class FaultyIo final : public FileIo {
 public:
  explicit FaultyIo(Fault fault) : fault_(fault) {}

  int open(const char* path, int flags, mode_t mode) override {
    const bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    if (fault_.call == Fault::Call::kOpen && creates) return fail();
    return FileIo::open(path, flags, mode);
  }
  ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) override {
    const int index = writes_++;
    switch (fault_.call) {
      case Fault::Call::kWrite:
        return fail();
      case Fault::Call::kDiskFull:
        // As a real disk: what fits is written, and the next write fails.
        if (offset >= fault_.fullAt) return fail();
        bytes = std::min(bytes, static_cast<size_t>(fault_.fullAt - offset));
        break;
      case Fault::Call::kHeaderRewrite:
        // The header is written again at offset 0 once the audio is there.
        if (offset == 0 && wroteAudio_) return fail();
        break;
      case Fault::Call::kShortWrite:
        if (index == 1) return FileIo::pwrite(fd, data, bytes / 2, offset);
        if (index > 1) return fail();
        break;
      case Fault::Call::kStalledWrite:
        if (index >= 1) return 0;
        break;
      default:
        break;
    }
    if (offset > 0) wroteAudio_ = true;
    return FileIo::pwrite(fd, data, bytes, offset);
  }
  int fsync(int fd) override {
    // The file's fsync; the folder's comes after the rename.
    if (fault_.call == Fault::Call::kFsync && !renamed_) return fail();
    return FileIo::fsync(fd);
  }
  int linkat(int fromFolder, const char* from, int toFolder, const char* to, int flags) override {
    if (fault_.call == Fault::Call::kLink) return fail();
    return FileIo::linkat(fromFolder, from, toFolder, to, flags);
  }
  int rename(const char* from, const char* to) override {
    if (fault_.call == Fault::Call::kRename) return fail();
    renamed_ = true;
    return FileIo::rename(from, to);
  }

 private:
  int fail() {
    errno = fault_.error;
    return -1;
  }
  Fault fault_;
  int writes_ = 0;
  bool wroteAudio_ = false;
  bool renamed_ = false;
};

struct FaultCase {
  const char* name;
  Fault fault;
  const char* reason;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class SaveFaults : public SaveFixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SaveFaults, EndInAReportedFailureAndTheOldFileUntouched) {
  const FaultCase& c = GetParam();
  const fs::path target = root_ / "take.wav";
  writeFile(target, "the take saved before");
  const auto before = entries(root_);
  const std::size_t descriptors = openDescriptors();
  FaultyIo io(c.fault);
  const SaveResult result = saveTake(take_, target.string(), io);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
  EXPECT_NE(result.error.find("“" + target.string() + "”"), std::string::npos) << result.error;
  EXPECT_EQ(contents(target), "the take saved before");
  EXPECT_EQ(entries(root_), before);
  EXPECT_EQ(openDescriptors(), descriptors);
}

using Call = Fault::Call;
INSTANTIATE_TEST_SUITE_P(
    Table, SaveFaults,
    ::testing::Values(
        FaultCase{"CreateOnFullDisk", {Call::kOpen, ENOSPC}, "磁盘已满"},
        FaultCase{"CreateOnReadOnlyDisk", {Call::kOpen, EROFS}, "允许写入"},
        FaultCase{"FirstWriteFails", {Call::kWrite, EIO}, "出错"},
        FaultCase{"DiskFullInTheAudio", {Call::kDiskFull, ENOSPC, 150'000}, "磁盘已满"},
        FaultCase{"QuotaJustPastTheHeader", {Call::kDiskFull, EDQUOT, 100}, "磁盘已满"},
        // libsndfile's own close would call this a success.
        FaultCase{"HeaderRewriteFails", {Call::kHeaderRewrite, EIO}, "出错"},
        FaultCase{"ShortWriteThenFull", {Call::kShortWrite, ENOSPC}, "磁盘已满"},
        FaultCase{"WriteMakesNoProgress", {Call::kStalledWrite, 0}, "磁盘已满"},
        FaultCase{"FsyncFails", {Call::kFsync, EIO}, "出错"},
        FaultCase{"LinkFails", {Call::kLink, EACCES}, "无法把写好的录音放进文件夹"},
        FaultCase{"RenameFails", {Call::kRename, EACCES}, "无法把写好的录音换成"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file a save replaces is freed once nothing holds it: the save lets it go, on another
// thread, and opening it is no condition of the save.
TEST_F(SaveFixture, TheReplacedFileIsLetGo) {
  struct CannotOpenForReading final : FileIo {
    int open(const char* path, int flags, mode_t mode) override {
      if ((flags & O_ACCMODE) == O_RDONLY && (flags & O_DIRECTORY) == 0) {
        errno = EACCES;
        return -1;
      }
      return FileIo::open(path, flags, mode);
    }
  };
  const fs::path target = root_ / "take.wav";
  CannotOpenForReading cannotOpen;
  for (FileIo* io : {&FileIo::system(), static_cast<FileIo*>(&cannotOpen)}) {
    writeFile(target, "the take saved before");
    const std::size_t descriptors = openDescriptors();
    const SaveResult result = saveTake(take_, target.string(), *io);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(readWithLibsndfile(target).samples, samples_);
    EXPECT_TRUE(test_support::waitUntil([&] { return openDescriptors() == descriptors; },
                                        std::chrono::seconds(10)))
        << "the replaced file is still held open";
  }
}

// Cuts every write short and interrupts every other one, as a slow or busy disk may.
class ChoppyIo final : public FileIo {
 public:
  ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) override {
    if (calls_++ % 2 == 0) {
      errno = EINTR;
      return -1;
    }
    return FileIo::pwrite(fd, data, std::min<size_t>(bytes, 1000), offset);
  }

 private:
  int calls_ = 0;
};

TEST_F(SaveFixture, WritesCutShortOrInterruptedMakeTheSameFile) {
  const fs::path plain = root_ / "plain.wav";
  const fs::path choppy = root_ / "choppy.wav";
  ASSERT_TRUE(saveTake(take_, plain.string()).ok);
  ChoppyIo io;
  const SaveResult result = saveTake(take_, choppy.string(), io);
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(contents(choppy), contents(plain));
  EXPECT_EQ(readWithLibsndfile(choppy).samples, samples_);
}

// Answers every request to start the writeback with one error.
class RefusedWriteback final : public FileIo {
 public:
  explicit RefusedWriteback(int error) : error_(error) {}
  int startWriteback(int, off_t, off_t) override {
    ++requests;
    errno = error_;
    return -1;
  }
  int requests = 0;

 private:
  int error_;
};

struct WritebackCase {
  const char* name;
  int error;
  const char* reason;  // what the failure must say; null where the save goes on without
};
void PrintTo(const WritebackCase& c, std::ostream* os) { *os << c.name; }

class RefusedWritebacks : public SaveFixture, public ::testing::WithParamInterface<WritebackCase> {
 protected:
  // Long enough for the save to ask for writeback on the way: some two minutes.
  const std::vector<std::int16_t> longSamples_ = pattern(6'000'003);
  const Take longTake_ = takeOf(longSamples_);
};

// A disk that fails is a failed save, as the fsync would say; a system that merely cannot start
// the writeback early leaves it to the fsync.
TEST_P(RefusedWritebacks, FailTheSaveOnlyWhenTheDiskFailed) {
  const WritebackCase& c = GetParam();
  const fs::path target = root_ / "take.wav";
  writeFile(target, "the take saved before");
  const auto before = entries(root_);
  RefusedWriteback io(c.error);
  const SaveResult result = saveTake(longTake_, target.string(), io);
  ASSERT_GT(io.requests, 0) << "the take is too short for the save to ask for writeback";
  if (c.reason == nullptr) {
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(readWithLibsndfile(target).samples, longSamples_);
    EXPECT_EQ(io.requests, 1) << "asked again after the system said it cannot";
    return;
  }
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find(c.reason), std::string::npos) << result.error;
  EXPECT_NE(result.error.find("“" + target.string() + "”"), std::string::npos) << result.error;
  EXPECT_EQ(contents(target), "the take saved before");
  EXPECT_EQ(entries(root_), before);
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedWritebacks,
                         ::testing::Values(WritebackCase{"DiskFails", EIO, "出错"},
                                           WritebackCase{"DiskFull", ENOSPC, "磁盘已满"},
                                           WritebackCase{"NotInThisSystem", ENOSYS, nullptr},
                                           WritebackCase{"NotForThisFile", EINVAL, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// A real full disk, made by a file-size limit in a child process.
TEST_F(SaveFixture, FileSizeLimitIsAFullDiskNotADamagedFile) {
  const fs::path target = root_ / "take.wav";
  writeFile(target, "the take saved before");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const SaveResult result = saveTake(take_, target.string());
    std::_Exit(result.ok ? 1 : result.error.find("磁盘已满") != std::string::npos ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported success, 2: failure without its reason";
  EXPECT_EQ(contents(target), "the take saved before");
  EXPECT_EQ(entries(root_), (std::set<std::string>{"home", "take.wav"}));
}

// Saves into folders whose file system has no nameless files: the temporary file is named from
// the start.
class NoNamelessFiles : public FileIo {
 public:
  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_TMPFILE) == O_TMPFILE) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return FileIo::open(path, flags, mode);
  }
};

// Ends its own process at one call of the save, as a crash or a kill would.
class KillingIo final : public NoNamelessFiles {
 public:
  enum class At { kAudioWrite, kRename };
  KillingIo(At at, bool nameless) : at_(at), nameless_(nameless) {}

  int open(const char* path, int flags, mode_t mode) override {
    return nameless_ ? FileIo::open(path, flags, mode) : NoNamelessFiles::open(path, flags, mode);
  }
  ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) override {
    // Halfway: the start of the file is written with the first audio, the rest not, the header
    // not rewritten.
    if (at_ == At::kAudioWrite && offset > 0) ::raise(SIGKILL);
    return FileIo::pwrite(fd, data, bytes, offset);
  }
  int rename(const char* from, const char* to) override {
    if (at_ == At::kRename) ::raise(SIGKILL);
    return FileIo::rename(from, to);
  }

 private:
  At at_;
  bool nameless_;
};

struct KillCase {
  const char* name;
  KillingIo::At at;
  bool nameless;    // the file system has nameless files
  bool leavesName;  // a temporary name is left until the next save
  bool whole;       // and what it holds is the whole take
};
void PrintTo(const KillCase& c, std::ostream* os) { *os << c.name; }

class KilledSaves : public SaveFixture, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledSaves, LeaveTheOldFileAndTheNextSaveKeepsOnlyAWholeTake) {
  const KillCase& c = GetParam();
  const fs::path target = root_ / "take.wav";
  writeFile(target, "the take saved before");
  const auto before = entries(root_);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KillingIo io(c.at, c.nameless);
    saveTake(take_, target.string(), io);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save was not killed";
  EXPECT_EQ(contents(target), "the take saved before");
  EXPECT_EQ(entries(root_).size(), before.size() + (c.leavesName ? 1 : 0));

  // The next save into the folder removes the part of a take a killed one left, and keeps a
  // whole one under a visible name: it may be the only copy of that take.
  ASSERT_TRUE(saveTake(take_, (root_ / "next.wav").string()).ok);
  auto expected = before;
  expected.insert("next.wav");
  std::set<std::string> after = entries(root_);
  if (c.whole) {
    const auto kept = std::find_if(after.begin(), after.end(), [](const std::string& name) {
      return name.starts_with("未保存完的录音 ") && name.ends_with(".wav");
    });
    ASSERT_NE(kept, after.end()) << "the whole take left was not kept";
    EXPECT_EQ(readWithLibsndfile(root_ / *kept).samples, samples_);
    after.erase(kept);
  }
  EXPECT_EQ(after, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KilledSaves,
    ::testing::Values(
        KillCase{"NamelessWhileWriting", KillingIo::At::kAudioWrite, true, false, false},
        KillCase{"NamelessJustBeforeTheRename", KillingIo::At::kRename, true, true, true},
        KillCase{"NamedWhileWriting", KillingIo::At::kAudioWrite, false, true, false},
        KillCase{"NamedJustBeforeTheRename", KillingIo::At::kRename, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SaveFixture, ATemporaryFileStillLockedByItsSaveIsLeftAlone) {
  const fs::path running = root_ / ".belmirra-0123456789abcdef.part";
  writeFile(running, "being written");
  const int fd = ::open(running.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  NoNamelessFiles io;
  ASSERT_TRUE(saveTake(take_, (root_ / "take.wav").string(), io).ok);
  EXPECT_TRUE(fs::exists(running));
  ::close(fd);  // its save ended without cleaning up, as a killed one does
  ASSERT_TRUE(saveTake(take_, (root_ / "take.wav").string(), io).ok);
  EXPECT_EQ(entries(root_), (std::set<std::string>{"home", "take.wav"}));
  EXPECT_EQ(readWithLibsndfile(root_ / "take.wav").samples, samples_);
}

// A save writes a snapshot of the take while the take goes on being written: the snapshot keeps
// what the take held, and the take gets every change, across chunks and past its end.
TEST(TakeSnapshot, KeepsWhatTheTakeHeldWhileTheTakeChanges) {
  struct Case {
    const char* name;
    std::function<void(Take&)> change;
  };
  const std::vector<std::int16_t> sevens(1000, 7);
  const Case cases[] = {
      {"overwrite", [&](Take& t) { t.write(10, sevens); }},
      {"overwrite across chunks", [&](Take& t) { t.write(Take::kChunkFrames - 500, sevens); }},
      {"silence", [&](Take& t) { t.writeSilence(5, 70'000); }},
      {"grow from the last chunk", [&](Take& t) { t.write(t.size() - 10, pattern(70'000)); }},
      {"clear", [&](Take& t) { t.clear(); }},
  };
  const std::vector<std::int16_t> samples = pattern(Take::kChunkFrames + 1000);
  const auto contentsOf = [](const Take& take) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(take.size()));
    take.read(0, out);
    return out;
  };
  for (const Case& c : cases) {
    Take take = takeOf(samples);
    const Take snapshot = take.snapshot();
    c.change(take);
    Take unshared = takeOf(samples);
    c.change(unshared);
    EXPECT_EQ(contentsOf(snapshot), samples) << c.name;
    EXPECT_EQ(contentsOf(take), contentsOf(unshared)) << c.name;
  }
}

// Stops a save at its first write to the disk until the test lets it go on.
class HeldWrite final : public FileIo {
 public:
  ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) override {
    if (!reached_.exchange(true)) {
      arrived_.release();
      go_.acquire();
    }
    return FileIo::pwrite(fd, data, bytes, offset);
  }
  bool arrives(std::chrono::seconds limit) { return arrived_.try_acquire_for(limit); }
  void letGo() { go_.release(); }

 private:
  std::atomic<bool> reached_{false};
  std::binary_semaphore arrived_{0};
  std::binary_semaphore go_{0};
};

// However long the disk takes, the take writer goes on placing what is sung meanwhile, and the
// file holds the take as it was when "save" was given.
TEST_F(SaveFixture, RecorderRecordsOnWhileTheDiskWrites) {
  using namespace std::chrono_literals;
  audio::SimulatedDevice device(
      {.microphone = [](double t) { return fromSample(static_cast<int>(t) % 20000 - 10000); }});
  HeldWrite io;
  const auto opened = openRecorder(device, io);
  WaveRecorder& recorder = *opened;
  recorder.setFileName((root_ / "take.wav").string());
  recorder.setCommand("Record");
  run(device, recorder, 48'000);
  recorder.setCommand("Stop");
  run(device, recorder, 9'600);
  // A second pass over the first, still recording when "save" is given.
  recorder.setFrom(500);
  recorder.setCommand("Record");
  run(device, recorder, 9'600);
  const std::vector<std::int16_t> atSave = recorder.takeSamples();

  std::thread saving([&] { recorder.setCommand("save"); });
  const bool reachedTheDisk = io.arrives(10s);
  // Sung on over audio the save is still to write out, and on past its end.
  auto singing = std::async(std::launch::async, [&] { run(device, recorder, 48'000); });
  const bool placedMeanwhile = singing.wait_for(10s) == std::future_status::ready;
  io.letGo();
  saving.join();
  singing.get();

  ASSERT_TRUE(reachedTheDisk);
  EXPECT_TRUE(placedMeanwhile) << "the take writer waited for the save's disk write";
  ASSERT_EQ(recorder.saveError(), "");
  EXPECT_EQ(readWithLibsndfile(root_ / "take.wav").samples, atSave);
  EXPECT_GT(recorder.takeSamples().size(), atSave.size());
}

// The recorder's "save": what it recorded, and the unsaved flag.
TEST_F(SaveFixture, RecorderSavesWhatItRecorded) {
  audio::SimulatedDevice device(
      {.microphone = [](double t) { return fromSample(static_cast<int>(t) % 20000 - 10000); }});
  auto recorder = openRecorder(device);
  recorder->setFileName((root_ / "take.wav").string());
  recorder->setCommand("Record");
  run(device, *recorder, 48'000);
  recorder->setCommand("Stop");
  // No waiting on the test's part: "save" waits for the audio up to the stop instant, which the
  // device delivers on another thread here, as a real one would.
  std::thread stream([&] { run(device, *recorder, 9'600); });
  stream.join();
  recorder->setCommand("save");
  EXPECT_EQ(recorder->saveError(), "");
  EXPECT_FALSE(recorder->hasUnsavedAudio());
  EXPECT_EQ(readWithLibsndfile(root_ / "take.wav").samples, recorder->takeSamples());
  EXPECT_EQ(recorder->takeSamples().size(), 48'000u - 4 * 480);

  recorder->setCommand("Record");
  run(device, *recorder, 9'600);
  recorder->setCommand("Stop");
  EXPECT_TRUE(recorder->hasUnsavedAudio());
}

// Before a save replaces a file, the window asks whether the take did not write it.
TEST_F(SaveFixture, RecorderTellsAFileItDidNotWriteFromItsOwn) {
  audio::SimulatedDevice device({.microphone = [](double) { return 0.25f; }});
  const fs::path target = root_ / "take.wav";
  writeFile(target, "someone else's");
  auto recorder = openRecorder(device);
  const auto sing = [&] {
    recorder->setCommand("Record");
    run(device, *recorder, 9'600);
    recorder->setCommand("Stop");
    run(device, *recorder, 9'600);
  };
  recorder->setFileName(target.string());
  EXPECT_EQ(recorder->savePath(), target.string());
  EXPECT_TRUE(recorder->saveReplacesOtherFile());
  sing();
  recorder->setCommand("save");
  ASSERT_EQ(recorder->saveError(), "");
  EXPECT_FALSE(recorder->saveReplacesOtherFile());
  // A further stretch of the same take, saved again.
  sing();
  recorder->setCommand("save");
  ASSERT_EQ(recorder->saveError(), "");
  EXPECT_FALSE(recorder->saveReplacesOtherFile());
  // Changed by someone else since, it is no longer the take's own.
  writeFile(target, "edited");
  EXPECT_TRUE(recorder->saveReplacesOtherFile());
  recorder->setCommand("save");
  EXPECT_FALSE(recorder->saveReplacesOtherFile());
  // A new take did not write what the last one did.
  recorder->setCommand("Open");
  EXPECT_TRUE(recorder->saveReplacesOtherFile());
  // A folder is not replaced but refused by the save itself.
  fs::create_directories(root_ / "folder.wav");
  recorder->setFileName((root_ / "folder.wav").string());
  EXPECT_FALSE(recorder->saveReplacesOtherFile());
  recorder->setFileName("第二遍");
  EXPECT_EQ(recorder->savePath(), (home_ / "Music" / "第二遍.wav").string());
  recorder->setFileName(" \u3000");
  EXPECT_EQ(recorder->savePath(), "");

  recorder->setCommand("close");
  recorder->setFileName(target.string());
  EXPECT_FALSE(recorder->saveReplacesOtherFile());
}

}  // namespace
}  // namespace media::testing

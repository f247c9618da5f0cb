// Where the decoded accompaniment's bytes go when a temporary folder is small: the file grows by
// what is needed, the bytes move to the next folder with room, and into memory where none has,
// with every byte kept in its place at the same address throughout. Small folders are file
// systems of their own (tmpfs of a few MiB) that the test mounts.
#include "media/player/temporary_mapping.h"

#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temporary_folder.h"

namespace media {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// A three-minute accompaniment's PCM, appended as the decoder does, 256 KiB at a time.
constexpr std::size_t kSong = 35'000'000;
constexpr std::size_t kPiece = 256 << 10;

std::byte patternAt(std::size_t i) { return static_cast<std::byte>((i * 2654435761u) >> 13); }

// Folders of the given sizes (MiB), each a tmpfs mounted for the test, and unmounted after it.
class SmallFolders {
 public:
  explicit SmallFolders(const std::vector<int>& sizes) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string path = (parent_ / ("small-" + std::to_string(i))).string();
      std::filesystem::create_directory(path);
      const std::string options = "size=" + std::to_string(sizes[i]) + "m,mode=0700";
      if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_ = "cannot mount a small file system: " + std::string(std::strerror(errno));
        return;
      }
      paths_.push_back(path);
    }
  }
  ~SmallFolders() {
    for (const std::string& path : paths_) umount2(path.c_str(), MNT_DETACH);
  }
  SmallFolders(const SmallFolders&) = delete;
  SmallFolders& operator=(const SmallFolders&) = delete;

  const std::vector<std::string>& paths() const { return paths_; }
  const std::string& why() const { return why_; }

 private:
  test_support::TemporaryFolder parent_{"belmirra-small-folders"};
  std::vector<std::string> paths_;
  std::string why_;
};

// Appends the song in pieces; how much was kept.
std::size_t appendSong(TemporaryMapping& mapping, std::size_t length) {
  std::vector<std::byte> piece(kPiece);
  for (std::size_t at = 0; at < length; at += kPiece) {
    const std::size_t count = std::min(kPiece, length - at);
    for (std::size_t i = 0; i < count; ++i) piece[i] = patternAt(at + i);
    if (!mapping.append(piece.data(), count)) return at;
  }
  return length;
}

// The first byte in [0, length) not in its place, or length.
std::size_t firstWrong(const TemporaryMapping& mapping, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (mapping.data()[i] != patternAt(i)) return i;
  }
  return length;
}

struct Case {
  const char* what;
  std::vector<int> sizes;   // MiB of each folder, best first
  std::size_t memoryLimit;  // bytes
  bool announced;           // the length is announced first (expect())
  int where;                // the folder the bytes end in, -1 for memory
  bool kept;                // the whole song is kept
};

const Case kCases[] = {
    {"a folder with less room than a growth step holds what fits in it", {40}, 0, false, 0, true},
    {"a folder too small gives way to the next with room", {8, 48}, 0, false, 1, true},
    {"an announced length goes at once to a folder with room for it", {8, 48}, 0, true, 1, true},
    {"where no folder has room, memory holds it", {8, 16}, 64 * kMiB, false, -1, true},
    {"where memory has no room either, what fitted is kept", {8, 16}, 24 * kMiB, false, -1, false},
    {"an announced length too long for any room is said in full", {8}, 12 * kMiB, true, -1, false},
};

TEST(TemporaryMappingRoom, GrowsByWhatIsNeededThenMovesToRoomAndNeverLosesAByte) {
  for (const Case& test : kCases) {
    SCOPED_TRACE(test.what);
    SmallFolders folders(test.sizes);
    if (!folders.why().empty()) GTEST_SKIP() << folders.why();
    TemporaryMapping mapping(256 * kMiB,
                             {.folders = folders.paths(), .memoryLimit = test.memoryLimit});
    ASSERT_EQ(mapping.folder(), folders.paths()[0]);
    if (test.announced) {
      mapping.expect(kSong);
      if (test.where >= 0) {
        EXPECT_EQ(mapping.folder(), folders.paths()[test.where]) << "at once";
      }
    }
    const std::size_t kept = appendSong(mapping, kSong);
    EXPECT_EQ(mapping.folder(), test.where < 0 ? "" : folders.paths()[test.where]);
    ASSERT_EQ(firstWrong(mapping, kept), kept);
    if (test.kept) {
      EXPECT_EQ(kept, kSong) << mapping.failure();
      continue;
    }
    // Short of the limit by no more than a piece, and said so: the folder to make room in and
    // how much the accompaniment needs (at least what it had come to, or all it announced).
    EXPECT_GT(kept + kPiece, test.memoryLimit);
    EXPECT_NE(mapping.failure().find(folders.paths()[0]), std::string::npos) << mapping.failure();
    const std::string needed = test.announced ? "需要 35 MB" : "需要至少";
    EXPECT_NE(mapping.failure().find(needed), std::string::npos) << mapping.failure();
  }
}

// Letting go of pages keeps every byte, in a file and in memory alike (memory holds the only
// copy: its pages must never be dropped), and so does keeping them.
TEST(TemporaryMappingPages, LettingGoAndKeepingNeverChangeAByte) {
  const test_support::TemporaryFolder folder("belmirra-mapping", "/var/tmp");
  for (const bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "in memory" : "in a file");
    TemporaryStorage storage{.memoryLimit = 64 * kMiB};
    if (!inMemory) storage.folders = {folder.path().string()};
    TemporaryMapping mapping(64 * kMiB, storage);
    ASSERT_EQ(mapping.folder().empty(), inMemory);
    constexpr std::size_t kLength = 8 * kMiB + 4097;
    ASSERT_EQ(appendSong(mapping, kLength), kLength);
    mapping.keepResident(0, kLength);
    mapping.letGo(4096 * 3 + 17, kLength);
    mapping.letGo(0, kLength);
    mapping.keepResident(kMiB + 5, 2 * kMiB);
    EXPECT_EQ(firstWrong(mapping, kLength), kLength);
  }
}

}  // namespace
}  // namespace media

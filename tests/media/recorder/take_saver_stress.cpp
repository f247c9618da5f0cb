// A take past 4 GiB: saved as a correct RF64 file, or, when the disk fills on the way, a
// reported failure; never a plain WAV whose sizes have wrapped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/recorder/take_saver.h"
#include "tests/support/temporary_folder.h"

namespace media::testing {
namespace {

namespace fs = std::filesystem;
using audio::Frames;

// Just past 4 GiB of 16-bit frames.
constexpr Frames kFrames = (Frames{1} << 31) + 10 * audio::kRate + 7;

std::int16_t sampleAt(Frames i) { return static_cast<std::int16_t>((i * 40503) >> 3); }

// Filled far faster than real time: a recording of some 12 hours.
const Take& bigTake() {
  static const Take take = [] {
    Take t;
    std::vector<std::int16_t> block(Take::kChunkFrames);
    for (Frames at = 0; at < kFrames; at += Take::kChunkFrames) {
      const Frames n = std::min<Frames>(Take::kChunkFrames, kFrames - at);
      block.resize(static_cast<std::size_t>(n));
      for (Frames i = 0; i < n; ++i) block[i] = sampleAt(at + i);
      t.write(at, block);
    }
    return t;
  }();
  return take;
}

class BigSave : public ::testing::Test {
 protected:
  // On disk: /tmp may be memory, too small for the take.
  const test_support::TemporaryFolder folder_{"belmirra-big", "/var/tmp"};
};

TEST_F(BigSave, IsAnRf64FileEveryReaderAgreesOn) {
  const fs::path target = folder_ / "long.wav";
  const SaveResult result = saveTake(bigTake(), target.string());
  ASSERT_TRUE(result.ok) << result.error;
  char magic[4] = {};
  std::ifstream(target, std::ios::binary).read(magic, 4);
  EXPECT_EQ(std::string(magic, 4), "RF64");

  SF_INFO info{};
  SNDFILE* sf = sf_open(target.c_str(), SFM_READ, &info);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.frames, kFrames);
  EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
  for (const Frames at : {Frames{0}, Frames{1} << 30, (Frames{1} << 31) - 3, kFrames - 1000}) {
    std::vector<std::int16_t> read(1000);
    ASSERT_EQ(sf_seek(sf, at, SEEK_SET), at);
    ASSERT_EQ(sf_readf_short(sf, read.data(), 1000), 1000);
    for (Frames i = 0; i < 1000; ++i) ASSERT_EQ(read[i], sampleAt(at + i)) << "at " << at + i;
  }
  sf_close(sf);

  // sox agrees on the length and on the audio past the 4 GiB mark.
  const std::string command = "sox '" + target.string() + "' -t raw -e signed -b 16 -L - trim " +
                              std::to_string(kFrames - 1000) + "s 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<std::int16_t> tail(2000);
  const std::size_t n = std::fread(tail.data(), sizeof(std::int16_t), tail.size(), pipe);
  EXPECT_EQ(::pclose(pipe), 0);
  ASSERT_EQ(n, 1000u);
  for (Frames i = 0; i < 1000; ++i) EXPECT_EQ(tail[i], sampleAt(kFrames - 1000 + i));
}

// The disk fills just past the 4 GiB mark.
class FullPastFourGigabytes final : public FileIo {
 public:
  ssize_t pwrite(int fd, const void* data, size_t bytes, off_t offset) override {
    if (offset + static_cast<off_t>(bytes) > (off_t{1} << 32) + 4096) {
      errno = ENOSPC;
      return -1;
    }
    return FileIo::pwrite(fd, data, bytes, offset);
  }
};

TEST_F(BigSave, DiskFullingPastFourGigabytesIsReported) {
  const fs::path target = folder_ / "long.wav";
  std::ofstream(target) << "before";
  FullPastFourGigabytes io;
  const SaveResult result = saveTake(bigTake(), target.string(), io);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.error.find("磁盘已满"), std::string::npos) << result.error;
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "before");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace media::testing

// A take that passes 4 GiB on disk while it is recorded, its program then killed: the file it
// leaves in the state folder is a valid RF64 file that every reader agrees on, with the audio as
// placed past the 4 GiB mark, and the next start finds it with its whole length.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "media/recorder/kept_take.h"
#include "media/recorder/take.h"
#include "media/recorder/take_writer.h"
#include "tests/support/temporary_folder.h"

namespace media::testing {
namespace {

namespace fs = std::filesystem;
using test_support::filesIn;
using audio::Frames;
using namespace std::chrono_literals;

constexpr Frames kFourGigabytes = Frames{1} << 31;  // frames of 16-bit audio
// The take is killed once this much is placed, well past the 4 GiB mark of the file (which its
// header page reaches a little earlier), and would have gone on for as long again.
constexpr Frames kKillPast = kFourGigabytes + 20 * audio::kRate + 7;
constexpr Frames kPlanned = kFourGigabytes + 60 * audio::kRate;
// Blocks as a PipeWire server at its default quantum delivers them, from a stream with odd
// stamps (the first lies off the millisecond grid).
constexpr Frames kBlock = 2144;
constexpr audio::ClockTime kFirstStamp = 123'456'789;

std::int16_t sampleAt(Frames i) { return static_cast<std::int16_t>((i * 40503) >> 3); }

// Where the recorder's own placing takes over from the bulk written straight into the take: a
// minute of capture before the 4 GiB mark.
constexpr Frames kWriterFrom = kFourGigabytes - 60 * audio::kRate - 11;

// Child process: fills a kept take far faster than real time, the first 12 hours straight into
// the take, the rest placed as the recorder places capture (a pass, blocks with their stamps);
// says on `out` how many frames are placed, every 16 Mi frames and then every block once past
// the 4 GiB mark. Never returns.
[[noreturn]] void recordUntilKilled(const std::string& folder, int out) {
  std::string reason;
  std::unique_ptr<KeptTake> kept = KeptTake::create(
      folder, {.accompaniment = "伴奏.mp3", .fileName = "长歌.wav", .startedAtMs = 1}, nullptr,
      reason);
  if (!kept) {
    std::fprintf(stderr, "no kept take: %s\n", reason.c_str());
    std::_Exit(3);
  }
  Take take;
  take.useFile(kept->file());
  Frames reported = 0;
  const auto placedUpTo = [&](Frames placed) {
    if (take.size() != placed) {
      std::fprintf(stderr, "placed %lld, take holds %lld\n", static_cast<long long>(placed),
                   static_cast<long long>(take.size()));
      std::_Exit(4);
    }
    if (take.file()->unsafeErrno() != 0) {
      std::fprintf(stderr, "the file stopped taking the take: %s\n",
                   std::strerror(take.file()->unsafeErrno()));
      std::_Exit(5);
    }
    if (placed - reported >= (Frames{1} << 24) || placed >= kFourGigabytes) {
      const std::string line = std::to_string(placed) + "\n";
      if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        std::_Exit(6);
      reported = placed;
    }
  };
  std::vector<std::int16_t> bulk;
  for (Frames at = 0; at < kWriterFrom; at += Take::kChunkFrames) {
    const Frames n = std::min(Take::kChunkFrames, kWriterFrom - at);
    bulk.resize(static_cast<std::size_t>(n));
    for (Frames i = 0; i < n; ++i) bulk[i] = sampleAt(at + i);
    take.write(at, bulk);
    placedUpTo(at + n);
  }
  TakeWriter writer(take);
  writer.beginPass(kWriterFrom, kFirstStamp);
  std::vector<float> block(static_cast<std::size_t>(kBlock));
  for (Frames at = kWriterFrom; at < kPlanned; at += kBlock) {
    // Exact in a float, and back to the same 16-bit sample.
    for (Frames i = 0; i < kBlock; ++i) block[i] = static_cast<float>(sampleAt(at + i)) / 32768.0f;
    writer.place(block.data(), kBlock, kFirstStamp + (at - kWriterFrom));
    placedUpTo(at + kBlock);
  }
  // Not killed in time: the parent fails the test.
  std::_Exit(0);
}

// What a command prints on its standard output; none when it fails.
std::optional<std::string> output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

bool haveTool(const char* name) {
  return output(std::string("command -v ") + name + " >/dev/null && echo yes") == "yes";
}

// Reads `count` frames from `at` on through libsndfile.
std::vector<std::int16_t> readFrames(SNDFILE* sf, Frames at, Frames count) {
  std::vector<std::int16_t> read(static_cast<std::size_t>(count));
  if (sf_seek(sf, at, SEEK_SET) != at) return {};
  read.resize(static_cast<std::size_t>(sf_readf_short(sf, read.data(), count)));
  return read;
}

std::vector<std::int16_t> expected(Frames at, Frames count) {
  std::vector<std::int16_t> samples;
  for (Frames i = 0; i < count; ++i) samples.push_back(sampleAt(at + i));
  return samples;
}

TEST(TakeFilePastFourGigabytes, KilledWhileRecordingLeavesAValidRf64OfTheTakeAsPlaced) {
  // On disk: /tmp may be memory, too small for the take.
  const test_support::TemporaryFolder root{"belmirra-big-take", "/var/tmp"};
  const std::uint64_t needed =
      static_cast<std::uint64_t>(kPlanned) * 2 + (std::uint64_t{256} << 20);
  struct statvfs disk {};
  ASSERT_EQ(::statvfs(root.path().c_str(), &disk), 0);
  const std::uint64_t free = static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  if (free < needed) {
    GTEST_SKIP() << "the take needs " << needed / 1'000'000 << " MB free on "
                 << root.path().parent_path() << ", which has " << free / 1'000'000 << " MB";
  }
  const fs::path folder = root / "belmirra";

  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    recordUntilKilled(folder.string(), pipeFds[1]);
  }
  ::close(pipeFds[1]);
  // The parent reads how far the child has come until it passes the mark, then kills it. A
  // take of 12 hours written at disk speed: the deadline is what a slow disk needs.
  Frames placed = 0;
  std::string buffer;
  bool childEnded = false;
  const auto deadline = std::chrono::steady_clock::now() + 40min;
  while (placed < kKillPast && !childEnded && std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipeFds[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(pipeFds[0], chunk, sizeof chunk);
    if (n <= 0) {
      childEnded = true;
      break;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      placed = std::stoll(buffer.substr(0, end));
      buffer.erase(0, end + 1);
    }
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(pipeFds[0]);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the recording ended on its own (status " << status << ") having placed " << placed;
  ASSERT_GE(placed, kKillPast) << "not past the mark in time";

  const std::vector<fs::path> waves = filesIn(folder, ".wav");
  ASSERT_EQ(waves.size(), 1u);
  ASSERT_EQ(filesIn(folder, ".take").size(), 1u);
  const fs::path wave = waves[0];
  const std::uintmax_t fileBytes = fs::file_size(wave);
  ASSERT_GT(fileBytes, std::uintmax_t{1} << 32);

  char magic[4] = {};
  std::ifstream(wave, std::ios::binary).read(magic, 4);
  EXPECT_EQ(std::string(magic, 4), "RF64");

  // libsndfile: an RF64 file holding at least what was said to be placed, and at most what was
  // placed by the time of the kill (a block or so more), the file as long as its header says.
  SF_INFO info{};
  SNDFILE* sf = sf_open(wave.c_str(), SFM_READ, &info);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
  EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.samplerate, 48000);
  const Frames frames = info.frames;
  EXPECT_GE(frames, placed);
  EXPECT_LE(frames, placed + 2 * kBlock);
  EXPECT_GE(fileBytes, static_cast<std::uintmax_t>(frames) * 2 + 4096);
  EXPECT_LE(fileBytes, static_cast<std::uintmax_t>(frames) * 2 + 4096 + 4 * kBlock);
  // The audio as placed: from the start, around where the 32-bit sizes would wrap (the file's
  // 4 GiB mark, then the audio's), and up to the last frame the header counts.
  const Frames fileMark = ((Frames{1} << 32) - 4096) / 2;
  for (const Frames at : {Frames{0}, Frames{1} << 30, kWriterFrom - 500, fileMark - 500,
                          kFourGigabytes - 500, kFourGigabytes + 12345 * 41, frames - 1000}) {
    SCOPED_TRACE("at frame " + std::to_string(at));
    EXPECT_EQ(readFrames(sf, at, 1000), expected(at, 1000));
  }
  sf_close(sf);

  // The common tools agree on the length, and sox on the audio past the mark.
  if (haveTool("soxi")) {
    EXPECT_EQ(output("soxi -s '" + wave.string() + "'"), std::to_string(frames));
  }
  if (haveTool("ffprobe")) {
    EXPECT_EQ(output("ffprobe -v error -select_streams a:0 -show_entries stream=duration_ts "
                     "-of default=noprint_wrappers=1:nokey=1 '" +
                     wave.string() + "'"),
              std::to_string(frames));
  }
  if (haveTool("sox")) {
    const Frames from = frames - 4096;
    const std::string command = "sox '" + wave.string() + "' -t raw -e signed -b 16 -L - trim " +
                                std::to_string(from) + "s 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::int16_t> tail(8192);
    tail.resize(std::fread(tail.data(), sizeof(std::int16_t), tail.size(), pipe));
    EXPECT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(tail, expected(from, 4096));
  }

  // The next start finds it whole, and taking it over to save it keeps it an RF64 file of the
  // same audio.
  std::vector<LeftTake> left = findLeftTakes(folder.string());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].frames(), frames);
  EXPECT_EQ(left[0].description().fileName, "长歌.wav");
  {
    std::string reason;
    std::unique_ptr<KeptTake> adopted = KeptTake::adopt(std::move(left[0]), nullptr, reason);
    ASSERT_TRUE(adopted) << reason;
    EXPECT_EQ(adopted->file()->frames(), frames);
    Take take;
    take.useFile(adopted->file());
    EXPECT_EQ(take.size(), frames);
    std::vector<std::int16_t> tail(1000);
    take.read(frames - 1000, tail);
    EXPECT_EQ(tail, expected(frames - 1000, 1000));
    adopted->keep();
  }
  SF_INFO again{};
  sf = sf_open(wave.c_str(), SFM_READ, &again);
  ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(again.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
  EXPECT_EQ(again.frames, frames);
  EXPECT_EQ(readFrames(sf, kFourGigabytes + 777, 1000), expected(kFourGigabytes + 777, 1000));
  sf_close(sf);
}

}  // namespace
}  // namespace media::testing

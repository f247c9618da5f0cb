// A local file that never delivers (a FIFO that no writer opens) times out as a silent server
// does, and a decode of one that is given up for another address leaves no thread behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "media/player/decoder.h"
#include "tests/media/player_decoding/media_fixture.h"
#include "tests/support/temporary_folder.h"

namespace media {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kTimeout{500};
constexpr milliseconds kFinishLimit{15000};

// Threads of this process named as the decoder names its thread.
int decoderThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "decoder") ++count;
  }
  return count;
}

std::filesystem::path makeFifo(const std::filesystem::path& path) {
  EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
  return path;
}

TEST(StuckLocalFile, AFifoWithNoWriterTimesOutLikeASilentServer) {
  test_support::TemporaryFolder folder;
  const auto fifo = makeFifo(folder / "没有人写.mp3");
  auto audio = std::make_shared<DecodedAudio>();
  Decoder decoder(fifo.string(), audio, {.networkTimeout = kTimeout});
  ASSERT_TRUE(testing::waitFinished(*audio, kFinishLimit));
  EXPECT_THAT(audio->error(), ::testing::HasSubstr("超时"));
  EXPECT_EQ(audio->available(), 0);
}

TEST(StuckLocalFile, OpeningSomethingElseLeavesNoDecoderThreadBehind) {
  test_support::TemporaryFolder folder;
  constexpr int kOpens = 10;
  std::unique_ptr<Decoder> decoder;
  int most = 0;
  for (int open = 0; open < kOpens; ++open) {
    const auto fifo = makeFifo(folder / ("stuck-" + std::to_string(open) + ".wav"));
    // Opening the next replaces the decoder, as the player does with a new address. The default
    // timeout (10 s) is far off: each one is still stuck when it is given up.
    decoder = std::make_unique<Decoder>(fifo.string(), std::make_shared<DecodedAudio>());
    std::this_thread::sleep_for(milliseconds(50));
    most = std::max(most, decoderThreads());
  }
  const int afterOpens = decoderThreads();
  decoder.reset();
  std::printf(
      "decoder threads after %d stuck opens: %d (at most %d at any time), after the "
      "last is given up: %d\n",
      kOpens, afterOpens, most, decoderThreads());
  EXPECT_EQ(afterOpens, 1);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(decoderThreads(), 0);
}

}  // namespace
}  // namespace media

// The program ended from outside while a take is open: killed (SIGKILL) at several instants, in
// a retake and during a save, or told to end as a desktop session ending does (SIGTERM). What it
// leaves in the state folder is a valid WAV equal frame for frame to the take as placed, missing
// at most the capture not yet placed, described with what the singer typed; the next start
// offers it back and saves it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/recorder/take_description.h"
#include "tests/app/child_program.h"
#include "tests/app/left_take.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wav_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Child;
using test_support::filesIn;

constexpr long long kFrames = 48;  // a millisecond
// Capture that may not be placed yet when the program dies: the writer is woken every 40 ms,
// and the device delivers what is heard a few blocks late.
constexpr long long kMayMiss = 250 * kFrames;
// The punch-in blend of a retake, where the take is neither the old audio nor the new.
constexpr long long kBlend = 10 * kFrames;

// The accompaniment: a sample a frame, the same in both channels, that changes sign exactly.
std::int16_t accompaniment(long long frame) {
  return static_cast<std::int16_t>(static_cast<int>((frame * 2654435761LL >> 8) % 32001) - 16000);
}

struct Ending {
  const char* name;
  const char* scenario;
  // Lines read before the end comes; true on the line at which it comes.
  std::function<bool(const std::string& line, long long heard, long long retakeFrom)> when;
  int signal;
};

void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.name; }

class KilledTake : public ::testing::TestWithParam<Ending> {};

TEST_P(KilledTake, LeavesTheTakeAsPlacedAndTheNextStartOffersItBack) {
  const Ending& ending = GetParam();
  test_support::TemporaryFolder root;
  const fs::path state = root / "state";
  const fs::path accompanimentPath = root / "伴奏.wav";
  const fs::path takePath = root / "我的歌.wav";
  std::vector<std::int16_t> stereo;
  for (long long f = 0; f < 20 * 48000; ++f) {
    stereo.push_back(accompaniment(f));
    stereo.push_back(accompaniment(f));
  }
  ASSERT_TRUE(test_support::writeWav(accompanimentPath.string(), stereo, 2));

  long long heard = 0;
  long long retakeFrom = -1;
  long long heardInRetake = 0;
  {
    Child child(BELMIRRA_KILLED_TAKE_CHILD, state,
                {accompanimentPath.string(), takePath.string(), ending.scenario});
    ASSERT_TRUE(child.readUntil(
        [&](const std::string& line) {
          if (line.starts_with("retake ")) {
            // Heard from here on: the position read before was where the first pass halted.
            retakeFrom = std::stoll(line.substr(7));
            heard = retakeFrom;
          }
          if (retakeFrom >= 0) heardInRetake = heard;
          return ending.when(line, heard, retakeFrom);
        },
        heard))
        << "the program never got there";
    child.signal(ending.signal);
    const std::optional<int> status = child.wait(5s);
    ASSERT_TRUE(status) << "the program did not end within 5 s";
    if (ending.signal == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
          << "not a clean end: " << *status;
    }
  }

  test_support::LeftTake leftTake;
  ASSERT_NO_FATAL_FAILURE(
      test_support::readLeftTake(state, accompanimentPath, takePath, leftTake));
  const media::TakeDescription& description = leftTake.description;
  const test_support::WavContents& left = leftTake.contents;
  const auto length = static_cast<long long>(left.samples.size());
  // Frame for frame the take as placed: the accompaniment where it was sung to, the retake
  // (upside down) from where it began up to where placing had come, the first pass after it.
  long long p = 0;
  const long long firstPassEnd = retakeFrom >= 0 ? retakeFrom : length;
  for (; p < firstPassEnd && left.samples[p] == accompaniment(p); ++p) {
  }
  ASSERT_EQ(p, firstPassEnd) << "the take differs at frame " << p;
  long long retakeEnd = -1;
  if (retakeFrom >= 0) {
    for (p = retakeFrom + kBlend; p < length && left.samples[p] == -accompaniment(p); ++p) {
    }
    retakeEnd = p;
    // Past the retake the first pass stays. A program that ends on its own ends the retake as a
    // stop does, blended into what stays over the blend's length; killed, it blends nothing. A
    // blended frame may equal either side by chance (a frame of silence, or one near the blend's
    // end), so only where the first pass takes over again is asked.
    long long firstPassAgain = length;
    while (firstPassAgain > retakeEnd &&
           left.samples[firstPassAgain - 1] == accompaniment(firstPassAgain - 1)) {
      --firstPassAgain;
    }
    ASSERT_LE(firstPassAgain, retakeEnd + (ending.signal != SIGKILL ? kBlend : 0))
        << "past the retake's end (" << retakeEnd << ") the take differs at " << firstPassAgain - 1;
    EXPECT_GE(retakeEnd, heardInRetake - kMayMiss) << "the retake lost more than was in flight";
  } else if (ending.scenario != std::string("save")) {
    EXPECT_GE(length, heard - kMayMiss) << "the take lost more than was in flight";
  }
  const std::vector<std::int16_t> placed = left.samples;

  // The next start asks, and Yes saves it under the name typed at its start.
  Child next(BELMIRRA_KILLED_TAKE_CHILD, state,
             {accompanimentPath.string(), takePath.string(), "offer"});
  long long unused = 0;
  std::string asked;
  next.readUntil(
      [&](const std::string& line) {
        if (line.starts_with("asked ")) asked = line;
        return !asked.empty();
      },
      unused, 20s);
  const std::optional<int> status = next.wait(20s);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  if (ending.scenario == std::string("save") && description.saved) {
    // Killed once the save was done: nothing to offer, the take is in its file.
    EXPECT_EQ(asked, "");
  } else {
    EXPECT_NE(asked.find("原本要保存为“" + takePath.string() + "”"), std::string::npos) << asked;
  }
  EXPECT_EQ(test_support::readWav(takePath.string()).samples, placed);
  EXPECT_TRUE(filesIn(state / "belmirra", ".wav").empty()) << "the saved take was not removed";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, KilledTake,
    ::testing::Values(
        Ending{
            "KilledEarly", "record",
            [](const std::string&, long long heard, long long) { return heard >= 700 * kFrames; },
            SIGKILL},
        Ending{
            "KilledLater", "record",
            [](const std::string&, long long heard, long long) { return heard >= 1900 * kFrames; },
            SIGKILL},
        Ending{"KilledInARetake", "retake",
               [](const std::string&, long long heard, long long from) {
                 return from >= 0 && heard >= from + 400 * kFrames;
               },
               SIGKILL},
        Ending{"KilledInASave", "save",
               [](const std::string& line, long long, long long) { return line == "saving"; },
               SIGKILL},
        Ending{
            "SessionEnds", "record",
            [](const std::string&, long long heard, long long) { return heard >= 1200 * kFrames; },
            SIGTERM},
        Ending{"TerminalCloses", "retake",
               [](const std::string&, long long heard, long long from) {
                 return from >= 0 && heard >= from + 300 * kFrames;
               },
               SIGHUP}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The program on the real sound server (the harness's, whose null sink loops what is played to
// the default source), killed with SIGKILL in the middle of a take: the file it leaves in the
// state folder is a valid WAV holding the accompaniment's clicks where the accompaniment has
// them, missing at most the capture not yet placed when it died.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "media/recorder/take_description.h"
#include "tests/app/child_program.h"
#include "tests/app/left_take.h"
#include "tests/app/click_track.h"
#include "tests/support/real_server.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wav_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_support::clicks;
using test_support::Child;
using test_support::filesIn;

constexpr long long kFrames = 48;  // a millisecond
// Heard but not in the take when the program dies: capture the server has not delivered yet,
// capture held back to settle its stamps, and what the writer had not been woken for.
constexpr long long kMayMiss = 250 * kFrames;

struct Instant {
  const char* name;
  // Killed once this much more of the accompaniment has been heard than when the streams were
  // running: opening a session holds capture back until its stamps have settled, which on a
  // loaded machine may take a second, and that is the device's start, not the kept take's.
  long long afterRunningMs;
};

void PrintTo(const Instant& instant, std::ostream* os) { *os << instant.name; }

class RealServerKilledTake : public ::testing::TestWithParam<Instant> {};

TEST_P(RealServerKilledTake, LeavesAValidWaveAlignedWithTheAccompaniment) {
  const Instant& instant = GetParam();
  test_support::TemporaryFolder root;
  const fs::path state = root / "state";
  const fs::path accompanimentPath = root / "clicks.wav";
  const fs::path takePath = root / "我的歌.wav";
  ASSERT_TRUE(test_support::writeWav(accompanimentPath.string(), clickTrack(12 * audio::kRate), 2));

  long long heard = 0;
  long long runningAt = -1;
  bool assured = true;
  std::string server;
  {
    Child child(BELMIRRA_KILLED_TAKE_CHILD, state,
                {accompanimentPath.string(), takePath.string(), "record", "server"});
    std::string unreached;
    bool recording = false;
    ASSERT_TRUE(child.readUntil(
        [&](const std::string& line) {
          if (line.starts_with("no server ")) unreached = line.substr(10);
          if (line == "alignment unsure") assured = false;
          if (line.starts_with("server ")) server = line.substr(7);
          if (line == "recording") recording = true;
          if (recording && runningAt < 0 && line.starts_with("at ")) runningAt = heard;
          return !unreached.empty() ||
                 (runningAt >= 0 && heard >= runningAt + instant.afterRunningMs * kFrames);
        },
        heard))
        << "the program never got there";
    if (!unreached.empty()) {
      if (test_support::serverRequired()) FAIL() << "no sound server: " << unreached;
      GTEST_SKIP() << "no sound server (set BELMIRRA_REQUIRE_PULSE to insist): " << unreached;
    }
    child.signal(SIGKILL);
    const std::optional<int> status = child.wait(5s);
    ASSERT_TRUE(status) << "the program did not end within 5 s";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  }

  test_support::LeftTake leftTake;
  ASSERT_NO_FATAL_FAILURE(
      test_support::readLeftTake(state, accompanimentPath, takePath, leftTake));
  const test_support::WavContents& left = leftTake.contents;
  const auto length = static_cast<long long>(left.samples.size());
  const long long missing = std::max(0LL, heard - length);
  EXPECT_LT(missing, kMayMiss) << "the take lost more than was in flight";

  // Clicks heard while the streams were still opening may be lost with the capture a server
  // held back meanwhile (the device's start, which the take-flow tests hold to account); from
  // the instant they ran on, every click heard is in the file, in its place.
  const ClickErrors errors = clickErrors(left.samples, assured, runningAt);
  std::printf(
      "killed on %s%s, %lld ms heard (running from %lld ms): the take holds %lld ms (%.1f ms "
      "missing), %d clicks located from there, worst %lld frames off\n",
      server.c_str(), assured ? "" : " (alignment not assured; the singer is told)",
      heard / kFrames, runningAt / kFrames, length / kFrames,
      static_cast<double>(missing) / kFrames, errors.located, static_cast<long long>(errors.worst));
  EXPECT_GE(errors.located, 2);
  if (assured) {
    EXPECT_EQ(errors.misplaced, 0)
        << "clicks more than a millisecond off; the worst " << errors.worst << " frames";
  }
}

INSTANTIATE_TEST_SUITE_P(Instants, RealServerKilledTake,
                         ::testing::Values(Instant{"EarlyInTheTake", 800},
                                           Instant{"LaterInTheTake", 2000}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

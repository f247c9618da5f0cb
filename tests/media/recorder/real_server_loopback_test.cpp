// On a real sound server (whichever the test harness runs): a click track played into the
// playback stream and recorded from the null sink's monitor lands in the saved file where it was
// played, through a pause and resume, through a retake, and through the server being killed
// mid-take and started again. Each group of calls happens at one instant, as a click's handler
// does in the program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ui_instant_device.h"
#include "audio/sound_server_device.h"
#include "recording_rig.h"
#include "tests/support/real_server.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wait_until.h"
#include "tests/support/wav_file.h"

namespace media::testing {
namespace {

using audio::Frames;
using namespace std::chrono_literals;

constexpr Frames kClickEvery = audio::kRate / 4;

float quarterClick(Frames x) { return click(x, kClickEvery); }

// The click nearest `expected`, to a fraction of a frame; nullopt when there is none.
std::optional<double> locateClick(const std::vector<std::int16_t>& take, Frames expected) {
  return media::testing::locateClick(take, expected, kClickEvery / 2, 8000);
}

// Every click of the take against where it was played: the worst error, how many were found,
// and how many of those found away from `seams` differ in shape from the first (anything
// resampled). Clicks within `excuseWidth` of an `excused` instant may be missing or cut.
struct ClickReport {
  double worst = 0.0;
  int found = 0;
  int missing = 0;
  int reshaped = 0;
  int misplaced = 0;  // found a millisecond or more off
};

ClickReport measureClicks(const std::vector<std::int16_t>& take, const std::vector<Frames>& seams,
                          const std::vector<Frames>& excused = {}, Frames excuseWidth = 0) {
  ClickReport report;
  std::vector<std::int16_t> first;
  const auto near = [](const std::vector<Frames>& instants, Frames x, Frames width) {
    return std::any_of(instants.begin(), instants.end(),
                       [&](Frames at) { return std::abs(at - x) < width; });
  };
  for (Frames x = kClickEvery; x + kClickEvery < static_cast<Frames>(take.size());
       x += kClickEvery) {
    const std::optional<double> at = locateClick(take, x);
    if (!at) {
      if (!near(excused, x, excuseWidth)) ++report.missing;
      continue;
    }
    ++report.found;
    const double error = *at - static_cast<double>(x);
    if (std::abs(error) > std::abs(report.worst)) report.worst = error;
    if (std::abs(error) >= 1.0 * audio::kFramesPerMillisecond) ++report.misplaced;
    // The monitor runs on the sink's own clock, so nothing may have been resampled: every click
    // away from the seams between passes must come out as the very same samples.
    if (near(seams, x, TakeWriter::kFadeFrames + 16) || near(excused, x, excuseWidth)) continue;
    const auto centre = static_cast<Frames>(std::llround(*at));
    const std::vector<std::int16_t> shape(take.begin() + centre - 8, take.begin() + centre + 9);
    if (first.empty()) first = shape;
    report.reshaped += shape != first;
  }
  return report;
}

const char* serverName() {
  const char* server = std::getenv("BELMIRRA_TEST_SERVER");
  return server != nullptr ? server : "the default server";
}

// The device of the real server the harness runs, with the recorder's want already given, or
// why not.
#define OPEN_DEVICE_OR_RETURN(sound)                          \
  audio::SoundServerDevice sound("belmirra-recorder-test");   \
  sound.setStreamsWanted(audio::StreamUser::kRecorder, true); \
  RUNNING_SERVER_OR_RETURN(sound)

TEST(RealServerLoopback, ClicksLandWhereTheyWerePlayedWithinAMillisecond) {
  OPEN_DEVICE_OR_RETURN(sound);
  UiInstantDevice device(sound);
  const test_support::TemporaryFolder folder("belmirra-loopback");
  const std::string file = (folder / "take.wav").string();
  // Where one pass meets another in the take: blends and seams lie there.
  std::vector<Frames> seams;
  {
    SignalPlayer player(device, quarterClick);
    WaveRecorder recorder(device);
    recorder.setDeviceType("WaveAudio");
    recorder.setFileName(file);
    recorder.setCommand("Open");
    // Each block below is one handler: one instant, however long its calls take.
    const auto handler = [&](auto&& calls) {
      device.releaseInstant();
      calls();
    };
    handler([&] {
      player.play(0);
      recorder.setCommand("Record");
    });
    std::this_thread::sleep_for(3s);
    handler([&] {
      seams.push_back(std::llround(recorder.Position() * audio::kFramesPerMillisecond));
      player.pause();
      recorder.setCommand("Stop");
    });
    std::this_thread::sleep_for(1s);
    handler([&] {
      player.play(player.position());
      recorder.setCommand("Record");
    });
    std::this_thread::sleep_for(3s);
    handler([&] {
      player.pause();
      recorder.setCommand("Stop");
    });
    std::this_thread::sleep_for(500ms);
    // The retake: back to 2 s and over it again.
    handler([&] {
      player.play(2'000 * audio::kFramesPerMillisecond);
      recorder.setFrom(2'000);
      seams.push_back(2'000 * audio::kFramesPerMillisecond);
      recorder.setCommand("Record");
    });
    std::this_thread::sleep_for(1500ms);
    handler([&] {
      player.pause();
      recorder.setCommand("Stop");
      seams.push_back(std::llround(recorder.Position() * audio::kFramesPerMillisecond));
      recorder.setCommand("save");
    });
    ASSERT_EQ(recorder.saveError(), "");
    EXPECT_EQ(recorder.droppedBlocks(), 0u);
    EXPECT_FALSE(recorder.resampling());
  }
  const std::vector<std::int16_t> take = test_support::readWav(file).samples;
  // Under load a server that cannot keep its clients fed loses audio (the singer is warned where
  // it cannot be trusted); what came must still be in place.
  ASSERT_GT(static_cast<Frames>(take.size()),
            (test_support::underLoad() ? 1 : 5) * audio::kRate);

  const ClickReport report = measureClicks(take, seams);
  std::printf("loopback on %s (%s): %d clicks, worst offset %.2f frames (%.3f ms)\n", serverName(),
              sound.status().c_str(), report.found, report.worst,
              report.worst / audio::kFramesPerMillisecond);
  if (sound.notice() == audio::DeviceNotice::kAlignmentUnsure) {
    std::printf("loopback: this server is not trusted for alignment, and the device says so\n");
    return;
  }
  // Nothing resampled, and nothing a millisecond off, beside a load too. A click landing within
  // a frame of its place is exact: the click locator interpolates.
  EXPECT_EQ(report.reshaped, 0) << "clicks whose samples differ from the first one's";
  EXPECT_EQ(report.misplaced, 0) << "clicks a millisecond or more off";
  // A loaded machine may miss a deadline now and then: a click lost with it is lost audio, not
  // misplaced audio, and every click that was heard must be in its place.
  if (!test_support::underLoad()) {
    EXPECT_LE(report.missing, (report.found + report.missing) / 3) << "too many clicks lost";
  }
}

// A stereo source at 0.8 in both channels records at 0.8, whichever server mixes what: the
// recorder takes both channels and mixes them itself, so the level is the same everywhere.
TEST(RealServerLoopback, AStereoSourceAtEightTenthsRecordsAtEightTenthsOnEveryServer) {
  OPEN_DEVICE_OR_RETURN(sound);
  UiInstantDevice device(sound);
  constexpr float kLevel = 0.8f;
  SignalPlayer player(device, [](Frames x) {
    // A 750 Hz sine: 64 frames a period, so its peaks are exact samples.
    return kLevel * static_cast<float>(std::sin(2.0 * M_PI * static_cast<double>(x % 64) / 64.0));
  });
  WaveRecorder recorder(device);
  recorder.setDeviceType("WaveAudio");
  const test_support::TemporaryFolder folder("belmirra-level");
  recorder.setFileName((folder / "take.wav").string());
  recorder.setCommand("Open");
  device.releaseInstant();
  player.play(0);
  recorder.setCommand("Record");
  std::this_thread::sleep_for(1500ms);
  device.releaseInstant();
  player.pause();
  recorder.setCommand("Stop");
  recorder.waitUntilPlaced();
  std::this_thread::sleep_for(300ms);
  recorder.waitUntilPlaced();
  const std::vector<std::int16_t> take = recorder.takeSamples();
  ASSERT_GT(static_cast<Frames>(take.size()), audio::kRate);
  // The peak over the middle second, away from the take's edges.
  int peak = 0;
  for (std::size_t i = take.size() / 4; i < take.size() * 3 / 4; ++i)
    peak = std::max(peak, std::abs(static_cast<int>(take[i])));
  std::printf("level on %s: peak %d of %d expected\n", serverName(), peak,
              static_cast<int>(std::lround(kLevel * 32768)));
  EXPECT_NEAR(peak, kLevel * 32768, 0.01 * 32768);
}

// The server is killed mid-take and started again 2 s later: the take carries on where it
// halted, with the clicks before and after the outage in their places and no time lost or
// inserted; only audio that was on its way through the dead server is missing.
TEST(RealServerLoopback, ATakeCarriesOnAlignedThroughAServerRestart) {
  const char* control = std::getenv("BELMIRRA_TEST_SERVER_CONTROL");
  if (control == nullptr) GTEST_SKIP() << "the harness cannot restart this server";
  OPEN_DEVICE_OR_RETURN(sound);
  UiInstantDevice device(sound);
  const test_support::TemporaryFolder folder("belmirra-restart");
  const std::string file = (folder / "take.wav").string();
  Frames haltedAt = 0;
  {
    SignalPlayer player(device, quarterClick);
    WaveRecorder recorder(device);
    recorder.setDeviceType("WaveAudio");
    recorder.setFileName(file);
    recorder.setCommand("Open");
    device.releaseInstant();
    player.play(0);
    recorder.setCommand("Record");
    std::this_thread::sleep_for(2500ms);

    ASSERT_EQ(std::system((std::string(control) + " stop").c_str()), 0);
    // The device notices, the clock halts and both time lines halt with it.
    ASSERT_TRUE(test_support::waitUntil([&] { return !sound.running(); }, 3s));
    EXPECT_EQ(sound.notice(), audio::DeviceNotice::kLost);
    device.releaseInstant();
    haltedAt = player.position();
    std::this_thread::sleep_for(2s);
    device.releaseInstant();
    EXPECT_EQ(player.position(), haltedAt) << "the time line ran on while nothing was heard";

    ASSERT_EQ(std::system((std::string(control) + " start").c_str()), 0);
    ASSERT_TRUE(sound.waitUntilRunning(test_support::kServerReachTimeout)) << sound.status();
    std::this_thread::sleep_for(2500ms);
    device.releaseInstant();
    player.pause();
    recorder.setCommand("Stop");
    recorder.setCommand("save");
    ASSERT_EQ(recorder.saveError(), "");
  }
  const std::vector<std::int16_t> take = test_support::readWav(file).samples;
  // Two and a half seconds each side of the outage, and not its two seconds.
  EXPECT_NEAR(static_cast<double>(take.size()), 5.0 * audio::kRate, 0.5 * audio::kRate);
  // What the dead server held (its buffers, tens of milliseconds) never came back.
  const ClickReport report = measureClicks(take, {haltedAt}, {haltedAt}, kClickEvery);
  std::printf("restart on %s (%s): halted at %.3f s, %d clicks, worst offset %.2f frames\n",
              serverName(), sound.status().c_str(), static_cast<double>(haltedAt) / audio::kRate,
              report.found, report.worst);
  // A server not trusted for alignment only has to say so (and keep the take whole).
  if (sound.notice() == audio::DeviceNotice::kAlignmentUnsure) return;
  // A loaded machine may miss a deadline now and then: a click lost with it is lost audio, not
  // misplaced audio, and every click that was heard must be in its place.
  if (!test_support::underLoad()) {
    EXPECT_LE(report.missing, (report.found + report.missing) / 3) << "too many clicks lost";
  }
  EXPECT_EQ(report.reshaped, 0);
  EXPECT_GE(report.found, 15);
  EXPECT_LT(std::abs(report.worst), 1.0 * audio::kFramesPerMillisecond);
}

}  // namespace
}  // namespace media::testing

// On a real PulseAudio server: a click track played into the playback stream and recorded from
// the null sink's monitor lands in the saved file where it was played, through a pause and
// resume and through a retake.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "audio/pulse_device.h"
#include "recording_rig.h"

namespace media::testing {
namespace {

using audio::Frames;
using namespace std::chrono_literals;

constexpr Frames kClickEvery = audio::kRate / 4;

float quarterClick(Frames x) { return click(x, kClickEvery); }

std::vector<std::int16_t> readWave(const std::string& path) {
  SF_INFO info{};
  SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
  if (sf == nullptr) return {};
  std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames));
  sf_readf_short(sf, samples.data(), info.frames);
  sf_close(sf);
  return samples;
}

// The click nearest `expected`, to a fraction of a frame; nullopt when there is none.
std::optional<double> locateClick(const std::vector<std::int16_t>& take, Frames expected) {
  return media::testing::locateClick(take, expected, kClickEvery / 2, 8000);
}

TEST(PulseLoopback, ClicksLandWhereTheyWerePlayedWithinAMillisecond) {
  audio::PulseDeviceResult pulse = audio::openPulseDevice("belmirra-recorder-test");
  if (!pulse.device) {
    if (std::getenv("BELMIRRA_REQUIRE_PULSE") != nullptr) FAIL() << pulse.error;
    GTEST_SKIP() << "no sound server: " << pulse.error;
  }
  audio::Device& device = *pulse.device;
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("belmirra-loopback-" + std::to_string(::getpid()) + ".wav"))
                               .string();
  // Where one pass meets another in the take: blends and seams lie there.
  std::vector<Frames> seams;
  {
    SignalPlayer player(device, quarterClick);
    WaveRecorder recorder(device);
    recorder.setDeviceType("WaveAudio");
    recorder.setFileName(file);
    recorder.setCommand("Open");
    std::this_thread::sleep_for(500ms);

    // Both started, halted and resumed in the same breath, as the window's handlers do.
    player.play(0);
    recorder.setCommand("Record");
    std::this_thread::sleep_for(3s);
    player.pause();
    recorder.setCommand("Stop");
    seams.push_back(std::llround(recorder.Position() * audio::kFramesPerMillisecond));
    std::this_thread::sleep_for(1s);
    player.play(player.position());
    recorder.setCommand("Record");
    std::this_thread::sleep_for(3s);
    player.pause();
    recorder.setCommand("Stop");
    std::this_thread::sleep_for(500ms);
    // The retake: back to 2 s and over it again.
    player.play(2'000 * audio::kFramesPerMillisecond);
    recorder.setFrom(2'000);
    seams.push_back(2'000 * audio::kFramesPerMillisecond);
    recorder.setCommand("Record");
    std::this_thread::sleep_for(1500ms);
    player.pause();
    recorder.setCommand("Stop");
    seams.push_back(std::llround(recorder.Position() * audio::kFramesPerMillisecond));
    recorder.setCommand("save");
    ASSERT_EQ(recorder.saveError(), "");
    EXPECT_EQ(recorder.droppedBlocks(), 0u);
    std::printf("loopback: resampling %s\n", recorder.resampling() ? "on" : "off (bit-exact path)");
  }
  const std::vector<std::int16_t> take = readWave(file);
  std::filesystem::remove(file);
  ASSERT_GT(static_cast<Frames>(take.size()), 5 * audio::kRate);

  double worst = 0.0;
  int found = 0;
  int missing = 0;
  for (Frames x = kClickEvery; x + kClickEvery < static_cast<Frames>(take.size());
       x += kClickEvery) {
    const std::optional<double> at = locateClick(take, x);
    if (!at) {
      ++missing;
      continue;
    }
    ++found;
    const double error = *at - static_cast<double>(x);
    std::printf("click %lld: %+.2f\n", static_cast<long long>(x), error);
    if (std::abs(error) > std::abs(worst)) worst = error;
  }
  std::printf("loopback: %d clicks, worst offset %.2f frames (%.3f ms)\n", found, worst,
              worst / audio::kFramesPerMillisecond);
  // The monitor runs on the sink's own clock, so nothing may have been resampled: every click
  // away from the seams between passes must come out as the very same samples.
  int reshaped = 0;
  std::vector<std::int16_t> first;
  for (Frames x = kClickEvery; x + kClickEvery < static_cast<Frames>(take.size());
       x += kClickEvery) {
    const std::optional<double> at = locateClick(take, x);
    const bool nearSeam = std::any_of(seams.begin(), seams.end(), [&](Frames seam) {
      return std::abs(seam - x) < TakeWriter::kFadeFrames + 16;
    });
    if (!at || nearSeam) continue;
    const auto centre = static_cast<Frames>(std::llround(*at));
    const std::vector<std::int16_t> shape(take.begin() + centre - 8, take.begin() + centre + 9);
    if (first.empty()) first = shape;
    reshaped += shape != first;
  }
  EXPECT_EQ(reshaped, 0) << "clicks whose samples differ from the first one's";
  EXPECT_EQ(missing, 0);
  EXPECT_LT(std::abs(worst), static_cast<double>(audio::kFramesPerMillisecond));
}

}  // namespace
}  // namespace media::testing

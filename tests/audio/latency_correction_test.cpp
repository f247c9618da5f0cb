// Where the sound-server device keeps and applies latency corrections: on a fake server whose
// sessions name their devices as a real one does, before their first captured block.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/latency_corrections.h"
#include "audio/sound_server_device.h"
#include "tests/support/read_only_folder.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wait_until.h"

namespace audio {
namespace {

using namespace std::chrono_literals;

const DevicePair kSpeakers{.server = "PipeWire",
                           .output = "alsa_output.usb-Focusrite",
                           .input = "alsa_input.usb-Focusrite"};
const DevicePair kHeadset{
    .server = "PipeWire", .output = "bluez_output.headset", .input = "alsa_input.usb-Focusrite"};
// The same names through the other backend, which reports their latency its own way.
const DevicePair kSpeakersThroughPulse{
    .server = "PulseAudio", .output = kSpeakers.output, .input = kSpeakers.input};

// A server whose sessions name `devices` (none while it is empty) and run nothing by
// themselves: the test plays their audio thread with cycle().
class NamingServer {
 public:
  struct Session final : StreamSession {
    explicit Session(const SessionContext& context) : context(context) {}
    ~Session() override {
      std::lock_guard lock(current->mutex);
      current->live = nullptr;
    }
    Frames outputDelay() const noexcept override { return 960; }
    void discardQueuedPlayback() override {}
    bool lost() const noexcept override { return lostFlag.load(); }
    SessionContext context;
    std::atomic<bool> lostFlag{false};
  };

  static SessionResult open(const SessionContext& context) {
    std::lock_guard lock(current->mutex);
    if (current->devices.known()) context.onDevices(current->devices);
    auto session = std::make_unique<Session>(context);
    current->live = session.get();
    return {std::move(session), "Fake"};
  }

  // A block of `frames` stamped `inputTime` reaches the device; the clock reads `clock`.
  void cycle(ClockTime clock, Frames frames, ClockTime inputTime) {
    std::lock_guard lock(mutex);
    ASSERT_NE(live, nullptr);
    live->context.clock->publish({.atOrigin = static_cast<double>(clock)});
    std::vector<float> buffer(static_cast<std::size_t>(frames * kCaptureChannels), 0.5f);
    live->context.listener->captured(buffer.data(), frames, inputTime);
  }
  void kill() {
    std::lock_guard lock(mutex);
    if (live == nullptr) return;
    live->context.clock->halt();
    live->lostFlag = true;
    live->context.onLost();
  }
  bool running() {
    std::lock_guard lock(mutex);
    return live != nullptr;
  }

  static inline NamingServer* current = nullptr;
  std::mutex mutex;
  DevicePair devices;
  Session* live = nullptr;
};

struct Blocks final : CaptureListener {
  void captured(const float*, Frames frames, ClockTime inputTime) noexcept override {
    std::lock_guard lock(mutex);
    blocks.push_back({inputTime, frames});
  }
  struct Block {
    ClockTime inputTime;
    Frames frames;
    bool operator==(const Block&) const = default;
  };
  std::vector<Block> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(blocks, {});
  }
  std::mutex mutex;
  std::vector<Block> blocks;
};

class LatencyCorrectionTest : public ::testing::Test {
 protected:
  LatencyCorrectionTest() { NamingServer::current = &server; }
  std::unique_ptr<SoundServerDevice> device(const std::filesystem::path& file) {
    return std::make_unique<SoundServerDevice>("test", std::vector{NamingServer::open}, file);
  }
  // Brings a session up on `devices` and waits until it runs.
  void runOn(SoundServerDevice& device, const DevicePair& devices) {
    server.devices = devices;
    device.setStreamsWanted(StreamUser::kRecorder, true);
    ASSERT_TRUE(device.waitUntilRunning(5s));
  }
  // Not wanted again until the test says which devices the next session names.
  void lose(SoundServerDevice& device) {
    device.setStreamsWanted(StreamUser::kRecorder, false);
    server.kill();
    ASSERT_TRUE(test_support::waitUntil([&] { return !device.running(); }, 5s));
  }
  NamingServer server;
  test_support::TemporaryFolder folder{"belmirra-latency-test"};
};

TEST_F(LatencyCorrectionTest, InputTimesComeEarlierByTheCorrectionOfThePairTheSessionRunsOn) {
  {
    LatencyCorrections kept(folder / "corrections");
    kept.set(kSpeakers, 100.4);
    kept.set(kHeadset, -37.0);
    ASSERT_EQ(kept.save(), "");
  }
  auto sound = device(folder / "corrections");
  Blocks blocks;
  sound->setCaptureListener(&blocks);
  // Each case: the devices named, the stamp of a block, the input time the listener gets.
  const struct {
    const char* name;
    DevicePair devices;
    ClockTime stamp;
    ClockTime delivered;
  } cases[] = {
      {"measured late, rounded to whole frames", kSpeakers, 10'000, 10'000 - 100},
      {"measured early", kHeadset, 20'000, 20'000 + 37},
      {"the same names through the other backend", kSpeakersThroughPulse, 30'000, 30'000},
      {"never measured",
       {.server = "PipeWire", .output = "hdmi", .input = "webcam"},
       40'000,
       40'000},
      {"a session that names none", {}, 50'000, 50'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runOn(*sound, c.devices);
    server.cycle(c.stamp, 441, c.stamp);
    EXPECT_EQ(blocks.taken(), (std::vector<Blocks::Block>{{c.delivered, 441}}));
    EXPECT_EQ(sound->latencyCalibration()->pair(), c.devices);
    lose(*sound);
    blocks.taken();  // the silence standing in for what the lost session never delivered
  }
}

TEST_F(LatencyCorrectionTest, ACorrectionSetWhileTheStreamsRunHoldsFromTheNextBlockOn) {
  auto sound = device(folder / "corrections");
  LatencyCalibration& calibration = *sound->latencyCalibration();
  EXPECT_FALSE(calibration.pair().known()) << "no session ran yet";
  Blocks blocks;
  sound->setCaptureListener(&blocks);
  runOn(*sound, kSpeakers);
  server.cycle(1000, 1000, 1000);
  // Larger: the input times move back over what was passed on, and that part goes.
  EXPECT_EQ(calibration.setCorrection(kSpeakers, 480.0), "");
  server.cycle(2000, 1000, 2000);
  // Another pair's changes nothing here.
  EXPECT_EQ(calibration.setCorrection(kHeadset, 960.0), "");
  server.cycle(3000, 1000, 3000);
  // Forgotten: input times jump ahead by as much, as over lost audio.
  EXPECT_EQ(calibration.setCorrection(kSpeakers, std::nullopt), "");
  server.cycle(4000, 1000, 4000);
  EXPECT_EQ(blocks.taken(),
            (std::vector<Blocks::Block>{{1000, 1000}, {2000, 520}, {2520, 1000}, {4000, 1000}}));
  EXPECT_EQ(calibration.pair(), kSpeakers);
  sound->setCaptureListener(nullptr);
}

TEST_F(LatencyCorrectionTest, CorrectionsOutliveTheProgramEachForItsOwnPair) {
  const std::filesystem::path file = folder / "config" / "belmirra" / "latency-corrections";
  {
    auto sound = device(file);
    LatencyCalibration& calibration = *sound->latencyCalibration();
    EXPECT_EQ(calibration.setCorrection(kSpeakers, 206.7), "");
    EXPECT_EQ(calibration.setCorrection(kHeadset, -12.125), "");
    EXPECT_EQ(calibration.setCorrection(kSpeakersThroughPulse, 3.0), "");
    EXPECT_EQ(calibration.setCorrection(kSpeakersThroughPulse, std::nullopt), "");
  }
  // Written whole: the file and nothing beside it.
  std::vector<std::filesystem::path> beside;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
    beside.push_back(entry.path());
  EXPECT_EQ(beside, std::vector<std::filesystem::path>{file});

  auto sound = device(file);
  LatencyCalibration& calibration = *sound->latencyCalibration();
  ASSERT_TRUE(calibration.correction(kSpeakers).has_value());
  EXPECT_NEAR(*calibration.correction(kSpeakers), 206.7, 1e-9);
  ASSERT_TRUE(calibration.correction(kHeadset).has_value());
  EXPECT_NEAR(*calibration.correction(kHeadset), -12.125, 1e-9);
  EXPECT_FALSE(calibration.correction(kSpeakersThroughPulse).has_value());
  // And it is applied as soon as a session runs on the pair.
  Blocks blocks;
  sound->setCaptureListener(&blocks);
  runOn(*sound, kSpeakers);
  server.cycle(5000, 100, 5000);
  EXPECT_EQ(blocks.taken(), (std::vector<Blocks::Block>{{5000 - 207, 100}}));
  sound->setCaptureListener(nullptr);
}

TEST_F(LatencyCorrectionTest, AFileThatCannotBeWrittenSaysWhyAndTheCorrectionHoldsForThisRun) {
  // The configuration folder is a file: nothing can be made inside it.
  std::ofstream(folder / "config") << "not a folder";
  auto sound = device(folder / "config" / "belmirra" / "latency-corrections");
  LatencyCalibration& calibration = *sound->latencyCalibration();
  const std::string error = calibration.setCorrection(kSpeakers, 48.0);
  EXPECT_EQ(error.rfind("无法保存延迟校准：", 0), 0u) << error;
  EXPECT_EQ(calibration.correction(kSpeakers), 48.0);
}

TEST_F(LatencyCorrectionTest, AReadOnlyFolderLeavesTheOldFileAsItWas) {
  const std::filesystem::path config = folder / "config";
  {
    LatencyCorrections kept(config / "latency-corrections");
    kept.set(kSpeakers, 96.0);
    ASSERT_EQ(kept.save(), "");
  }
  test_support::ReadOnlyFolder locked(config.string());
  if (!locked.readOnly()) GTEST_SKIP() << "cannot make a folder read-only here";
  LatencyCorrections kept(config / "latency-corrections");
  kept.set(kSpeakers, 1.0);
  EXPECT_NE(kept.save(), "");
  EXPECT_EQ(LatencyCorrections(config / "latency-corrections").find(kSpeakers), 96.0);
}

TEST(LatencyCorrections, LiveInTheUsersConfigurationFolder) {
  const auto restore = [](const char* name, const char* old) {
    if (old != nullptr) {
      setenv(name, old, 1);
    } else {
      unsetenv(name);
    }
  };
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const std::string oldConfig = config != nullptr ? config : "";
  const char* home = std::getenv("HOME");
  const std::string oldHome = home != nullptr ? home : "";
  setenv("HOME", "/home/singer", 1);
  setenv("XDG_CONFIG_HOME", "/home/singer/settings", 1);
  EXPECT_EQ(LatencyCorrections::defaultFile(),
            "/home/singer/settings/belmirra/latency-corrections");
  // A relative folder is no folder by the standard's word.
  setenv("XDG_CONFIG_HOME", "settings", 1);
  EXPECT_EQ(LatencyCorrections::defaultFile(), "/home/singer/.config/belmirra/latency-corrections");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(LatencyCorrections::defaultFile(), "/home/singer/.config/belmirra/latency-corrections");
  restore("XDG_CONFIG_HOME", config != nullptr ? oldConfig.c_str() : nullptr);
  restore("HOME", home != nullptr ? oldHome.c_str() : nullptr);
}

TEST(LatencyCorrections, LinesItCannotReadArePassedOver) {
  test_support::TemporaryFolder folder("belmirra-latency-test");
  std::ofstream(folder / "corrections") << "# a comment\n"
                                        << "PipeWire\tout\tin\t2.5\n"
                                        << "PipeWire\tout\tin2\tnot a number\n"
                                        << "PipeWire\tout\n"
                                        << "PulseAudio\tout\tin\t-0.25\textra\n"
                                        << "PulseAudio\tout\tin\t-0.25\n";
  const LatencyCorrections kept(folder / "corrections");
  EXPECT_EQ(kept.find({.server = "PipeWire", .output = "out", .input = "in"}), 2.5 * 48);
  EXPECT_FALSE(kept.find({.server = "PipeWire", .output = "out", .input = "in2"}).has_value());
  EXPECT_EQ(kept.find({.server = "PulseAudio", .output = "out", .input = "in"}), -0.25 * 48);
}

}  // namespace
}  // namespace audio

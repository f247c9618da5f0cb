// The PulseAudio device on a real server. Under scripts/with-test-pulse the default sink is a
// null sink whose monitor is the default source, so the capture stream hears exactly what the
// playback stream played, and both mappings onto the clock can be checked against each other.
#include "audio/pulse_device.h"

#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace audio {
namespace {

using namespace std::chrono_literals;

bool serverRequired() { return std::getenv("BELMIRRA_REQUIRE_PULSE") != nullptr; }

// Opens the device, or says why the test cannot run: a failure when the server is required,
// a skip otherwise.
#define OPEN_DEVICE_OR_RETURN(device)                                                            \
  PulseDeviceResult opened_ = openPulseDevice("belmirra-test");                                  \
  if (!opened_.device) {                                                                         \
    if (serverRequired()) FAIL() << "no sound server: " << opened_.error;                        \
    GTEST_SKIP() << "no sound server (set BELMIRRA_REQUIRE_PULSE to insist): " << opened_.error; \
  }                                                                                              \
  Device& device = *opened_.device

// A train of one-frame clicks at known clock instants, heardAt being the only input; its
// polarity can be flipped from the test thread, to see from when on a change is heard.
class ClickRenderer : public PlaybackRenderer {
 public:
  ClickRenderer(ClockTime first, Frames period, int count)
      : first_(first), period_(period), count_(count), rendered_(new std::atomic<bool>[count]()) {}

  void render(float* out, Frames frames, ClockTime heardAt) noexcept override {
    std::fill_n(out, frames * kPlaybackChannels, 0.0f);
    const float amplitude = flipped_.load(std::memory_order_relaxed) ? -0.8f : 0.8f;
    for (Frames i = 0; i < frames; ++i) {
      const ClockTime t = heardAt + i;
      if (t < first_ || (t - first_) % period_ != 0 || (t - first_) / period_ >= count_) continue;
      out[i * kPlaybackChannels] = out[i * kPlaybackChannels + 1] = amplitude;
      rendered_[(t - first_) / period_].store(true, std::memory_order_relaxed);
    }
    if (device_ != nullptr) {
      const Frames distance = heardAt - device_->now();
      largestDistance_.store(std::max(largestDistance_.load(std::memory_order_relaxed), distance),
                             std::memory_order_relaxed);
      if (heardAt < device_->now()) lateBlocks_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  ClockTime click(int i) const { return first_ + i * period_; }
  // Whether click i was ever asked for: one whose time an xrun skipped never was.
  bool rendered(int i) const { return rendered_[i].load(); }
  void flip() { flipped_.store(true, std::memory_order_relaxed); }
  void watch(const Device* device) { device_ = device; }
  Frames largestDistance() const { return largestDistance_.load(); }
  int lateBlocks() const { return lateBlocks_.load(); }

 private:
  const ClockTime first_;
  const Frames period_;
  const int count_;
  std::unique_ptr<std::atomic<bool>[]> rendered_;
  std::atomic<bool> flipped_{false};
  const Device* device_ = nullptr;
  std::atomic<Frames> largestDistance_{0};
  std::atomic<int> lateBlocks_{0};
};

// Lays what is captured on the clock: sample i of a block stamped t goes to clock time t + i.
class ClockTimeline : public CaptureListener {
 public:
  ClockTimeline(ClockTime from, Frames length) : from_(from), samples_(length, 0.0f) {}

  void captured(const float* in, Frames frames, ClockTime inputTime) noexcept override {
    for (Frames i = 0; i < frames; ++i) {
      const ClockTime at = inputTime + i - from_;
      if (at >= 0 && at < static_cast<ClockTime>(samples_.size())) samples_[at] = in[i];
    }
    // How far the stamps stray from a plain count of frames since the first block: on one
    // crystal they should not stray at all, and a recorder would take straying for drift.
    if (frames_ == 0) firstStamp_ = inputTime;
    const Frames stray = inputTime - (firstStamp_ + frames_);
    largestStray_ = std::max(largestStray_, std::abs(stray));
    frames_ += frames;
  }

  // Where the strongest sample near `expected` lies, and its value; none when all is quiet.
  struct Peak {
    ClockTime at;
    float value;
  };
  std::optional<Peak> peakNear(ClockTime expected, Frames window) const {
    std::optional<Peak> best;
    for (ClockTime t = expected - window; t <= expected + window; ++t) {
      const ClockTime at = t - from_;
      if (at < 0 || at >= static_cast<ClockTime>(samples_.size())) continue;
      if (std::abs(samples_[at]) > 0.4f &&
          (!best || std::abs(samples_[at]) > std::abs(best->value)))
        best = Peak{t, samples_[at]};
    }
    return best;
  }
  Frames largestStray() const { return largestStray_; }

 private:
  const ClockTime from_;
  std::vector<float> samples_;
  ClockTime firstStamp_ = 0;
  Frames frames_ = 0;
  Frames largestStray_ = 0;
};

TEST(PulseDevice, ClicksComeBackThroughTheMonitorAtTheInstantTheyWereRenderedFor) {
  OPEN_DEVICE_OR_RETURN(device);

  const ClockTime start = device.now();
  const Frames period = 4801;  // not a multiple of any block size, so clicks fall anywhere
  const int clicks = 30;
  ClickRenderer renderer(start + device.outputDelay() + 5 * kFramesPerMillisecond, period, clicks);
  ClockTimeline timeline(start, renderer.click(clicks) - start + kRate);
  device.setCaptureListener(&timeline);
  device.setRenderer(&renderer);

  // Halfway, drop what is queued and change the clicks: from shortly after the drop on, the
  // new ones are heard, still at their own instants.
  while (device.now() < renderer.click(clicks / 2) + period / 3) std::this_thread::sleep_for(5ms);
  renderer.flip();
  device.discardQueuedPlayback();
  const ClockTime discardedAt = device.now();
  while (device.now() < renderer.click(clicks) + 200 * kFramesPerMillisecond)
    std::this_thread::sleep_for(10ms);
  device.setRenderer(nullptr);
  device.setCaptureListener(nullptr);

  // A loaded machine may miss a deadline now and then; a click lost to that is lost, but
  // every click that is heard must be heard where it was meant to be.
  Frames worst = 0;
  int found = 0;
  for (int i = 0; i < clicks; ++i) {
    const ClockTime expected = renderer.click(i);
    const auto peak = timeline.peakNear(expected, 20 * kFramesPerMillisecond);
    if (!peak) {
      std::printf("click %d at %lld lost (%s)\n", i, static_cast<long long>(expected),
                  renderer.rendered(i) ? "rendered" : "skipped by an xrun");
      continue;
    }
    ++found;
    const Frames error = peak->at - expected;
    worst = std::max(worst, std::abs(error));
    EXPECT_LE(std::abs(error), kFramesPerMillisecond) << "click " << i;
    if (expected >= discardedAt + 10 * kFramesPerMillisecond) {
      EXPECT_LT(peak->value, 0.0f) << "click " << i << " still had the dropped polarity";
    } else if (expected < discardedAt) {
      EXPECT_GT(peak->value, 0.0f) << "click " << i;
    }
  }
  EXPECT_GE(found, clicks * 2 / 3) << "too many clicks lost";
  // Playback and monitor share one crystal: the stamps of consecutive blocks follow each
  // other frame for frame, or a recorder would take their wander for drift.
  EXPECT_LE(timeline.largestStray(), kFramesPerMillisecond);
  std::printf(
      "loopback: worst click error %lld frames (%.3f ms) over %d of %d clicks; "
      "capture stamps strayed up to %lld frames from a plain count\n",
      static_cast<long long>(worst), worst * 1000.0 / kRate, found, clicks,
      static_cast<long long>(timeline.largestStray()));
}

TEST(PulseDevice, ClockAdvancesAtTheRateAndOutputDelayBoundsTheRealDistance) {
  OPEN_DEVICE_OR_RETURN(device);
  ClickRenderer renderer(0, kRate, 0);
  renderer.watch(&device);
  device.setRenderer(&renderer);
  std::this_thread::sleep_for(200ms);

  const Frames delay = device.outputDelay();
  const auto wallStart = std::chrono::steady_clock::now();
  const ClockTime clockStart = device.now();
  // Another thread reads the clock too; each thread's readings must never go back.
  std::atomic<bool> backwards{false};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    ClockTime last = device.now();
    while (!stop) {
      const ClockTime t = device.now();
      if (t < last) backwards = true;
      last = t;
    }
  });
  ClockTime last = clockStart;
  Frames delayLow = delay;
  Frames delayHigh = delay;
  while (std::chrono::steady_clock::now() - wallStart < 2s) {
    const ClockTime t = device.now();
    EXPECT_GE(t, last);
    last = t;
    delayLow = std::min(delayLow, device.outputDelay());
    delayHigh = std::max(delayHigh, device.outputDelay());
    std::this_thread::sleep_for(1ms);
  }
  const ClockTime clockEnd = device.now();
  const double wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  stop = true;
  reader.join();
  device.setRenderer(nullptr);

  const double rate = (clockEnd - clockStart) / wallSeconds;
  std::printf("clock: %.1f frames/s; outputDelay %lld frames (%.1f ms); largest distance %lld\n",
              rate, static_cast<long long>(delay), delay * 1000.0 / kRate,
              static_cast<long long>(renderer.largestDistance()));
  EXPECT_FALSE(backwards) << "another thread saw the clock go back";
  EXPECT_NEAR(rate, kRate, kRate * 0.01);
  EXPECT_EQ(delayLow, delayHigh) << "outputDelay moved while playing";
  EXPECT_GT(delay, 0);
  EXPECT_LE(renderer.largestDistance(), delay);
  EXPECT_EQ(renderer.lateBlocks(), 0) << "blocks were rendered for time already heard";
}

std::filesystem::path freshFolder() {
  char pattern[] = "/tmp/belmirra-pulse-test.XXXXXX";
  return mkdtemp(pattern);
}

// A sound server of the test's own, in a fresh folder, that the test may kill.
class OwnServer {
 public:
  explicit OwnServer(const std::filesystem::path& folder) : folder_(folder) {
    const std::string socket = (folder / "native").string();
    const std::string script = (folder / "server.pa").string();
    std::FILE* file = std::fopen(script.c_str(), "w");
    if (file == nullptr) return;
    std::fprintf(file,
                 "load-module module-native-protocol-unix socket=%s auth-anonymous=1\n"
                 "load-module module-null-sink sink_name=own rate=48000 channels=2\n",
                 socket.c_str());
    std::fclose(file);
    pid_ = fork();
    if (pid_ == 0) {
      setenv("PULSE_RUNTIME_PATH", folder.c_str(), 1);
      setenv("PULSE_STATE_PATH", folder.c_str(), 1);
      const std::string log = "--log-target=file:" + (folder / "server.log").string();
      execlp("pulseaudio", "pulseaudio", "-n", "-F", script.c_str(), "--daemonize=no",
             "--exit-idle-time=-1", "--use-pid-file=no", log.c_str(), nullptr);
      _exit(127);
    }
    address_ = "unix:" + socket;
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ~OwnServer() { kill(); }

  const std::string& address() const { return address_; }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path folder_;
  std::string address_;
  pid_t pid_ = -1;
};

// The part of an error after the Chinese prefix must be one of the server library's own texts.
void expectServerReason(const std::string& error) {
  const std::string prefix = "无法连接声音服务器：";
  ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
  const std::string reason = error.substr(prefix.size());
  bool known = false;
  for (int code = 0; code < PA_ERR_MAX; ++code) known = known || reason == pa_strerror(code);
  EXPECT_TRUE(known) << "not a sound server error text: " << reason;
}

class ScopedServerAddress {
 public:
  explicit ScopedServerAddress(const std::string& address) {
    if (const char* old = std::getenv("PULSE_SERVER")) old_ = old;
    setenv("PULSE_SERVER", address.c_str(), 1);
  }
  ~ScopedServerAddress() {
    if (old_) {
      setenv("PULSE_SERVER", old_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(PulseDevice, WithoutAServerOpeningFailsAtOnceWithAReason) {
  const auto folder = freshFolder();
  ScopedServerAddress address("unix:" + (folder / "missing").string());
  const PulseDeviceResult result = openPulseDevice("belmirra-test");
  EXPECT_EQ(result.device, nullptr);
  expectServerReason(result.error);
  std::filesystem::remove_all(folder);
}

TEST(PulseDevice, AServerThatNeverAnswersDoesNotHangOpening) {
  // A socket that accepts connections into its backlog and never says a word.
  const auto folder = freshFolder();
  const std::string path = (folder / "silent").string();
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ScopedServerAddress server("unix:" + path);

  const auto started = std::chrono::steady_clock::now();
  const PulseDeviceResult result = openPulseDevice("belmirra-test");
  const auto waited = std::chrono::steady_clock::now() - started;
  close(listener);
  std::filesystem::remove_all(folder);

  EXPECT_EQ(result.device, nullptr);
  expectServerReason(result.error);
  // The library's own reply timeout is far longer; opening gives up on its own bound.
  EXPECT_LT(waited, 15s);
}

TEST(PulseDevice, ASoundServerThatDiesMidwayLeavesACalmDevice) {
  const auto folder = freshFolder();
  OwnServer server(folder);
  ScopedServerAddress address(server.address());
  OPEN_DEVICE_OR_RETURN(device);
  ClickRenderer renderer(0, kRate, 0);
  ClockTimeline timeline(0, kRate);
  device.setRenderer(&renderer);
  device.setCaptureListener(&timeline);
  std::this_thread::sleep_for(200ms);

  const ClockTime before = device.now();
  server.kill();
  std::this_thread::sleep_for(300ms);

  // Every call still returns, the clock never goes back, and closing is clean.
  EXPECT_GE(device.now(), before);
  device.discardQueuedPlayback();
  device.setRenderer(nullptr);
  device.setCaptureListener(nullptr);
  EXPECT_GT(device.outputDelay(), 0);
  const ClockTime later = device.now();
  std::this_thread::sleep_for(700ms);
  EXPECT_GE(device.now(), later);
  opened_.device.reset();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace audio

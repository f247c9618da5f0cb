// The device on a real sound server, whichever the harness provides (scripts/with-test-server:
// PulseAudio, PipeWire, or PipeWire through pipewire-pulse only). Its default sink is a null
// sink whose monitor is the default source, so the capture stream hears exactly what the
// playback stream played, and both mappings onto the clock can be checked against each other.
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
#include <tuple>
#include <vector>

#include "audio/pulse_session.h"
#include "audio/sound_server_device.h"
#include "tests/support/real_server.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wait_until.h"

namespace audio {
namespace {

using namespace std::chrono_literals;

using test_support::kServerReachTimeout;
using test_support::TemporaryFolder;

std::unique_ptr<SoundServerDevice> wantedDevice(std::vector<SessionOpener> openers) {
  auto device = openers.empty() ? std::make_unique<SoundServerDevice>("belmirra-test")
                                : std::make_unique<SoundServerDevice>("belmirra-test", openers);
  device->setStreamsWanted(StreamUser::kRecorder, true);
  return device;
}

// A device with its streams running, or says why the test cannot run.
#define RUNNING_DEVICE_OR_RETURN(device, ...)                                      \
  std::unique_ptr<SoundServerDevice> device##Owner_ = wantedDevice({__VA_ARGS__}); \
  RUNNING_SERVER_OR_RETURN(*device##Owner_);                                       \
  SoundServerDevice& device = *device##Owner_

// A train of one-frame clicks at known clock instants, heardAt being the only input; its
// polarity can be flipped from the test thread, to see from when on a change is heard. A bed
// (a level held from the first click to the end of the last period) makes every frame of the
// train audible, so that one never heard shows as silence.
class ClickRenderer : public PlaybackRenderer {
 public:
  ClickRenderer(ClockTime first, Frames period, int count, float bed = 0)
      : first_(first),
        period_(period),
        count_(count),
        bed_(bed),
        rendered_(new std::atomic<bool>[count]()) {}

  void render(float* out, Frames frames, ClockTime heardAt) noexcept override {
    // Read first, as near the session's own look at the clock as can be. The audio thread may
    // still be preempted between the two on a busy machine, and a block that then misses its
    // deadline is dropped whole by the session (the click tests see that it is lost, not
    // late); so only a block asked for more than a millisecond into what was already heard
    // counts as late.
    const ClockTime now = device_ != nullptr ? device_->now() : 0;
    if (device_ != nullptr && heardAt < now - kFramesPerMillisecond)
      lateBlocks_.fetch_add(1, std::memory_order_relaxed);
    std::fill_n(out, frames * kPlaybackChannels, 0.0f);
    const float amplitude = flipped_.load(std::memory_order_relaxed) ? -0.8f : 0.8f;
    for (Frames i = 0; i < frames; ++i) {
      const ClockTime t = heardAt + i;
      if (t >= first_ && t < click(count_))
        out[i * kPlaybackChannels] = out[i * kPlaybackChannels + 1] = bed_;
      if (t < first_ || (t - first_) % period_ != 0 || (t - first_) / period_ >= count_) continue;
      out[i * kPlaybackChannels] = out[i * kPlaybackChannels + 1] = amplitude + bed_;
      rendered_[(t - first_) / period_].store(true, std::memory_order_relaxed);
    }
    if (device_ != nullptr) {
      const Frames distance = heardAt - now;
      largestDistance_.store(std::max(largestDistance_.load(std::memory_order_relaxed), distance),
                             std::memory_order_relaxed);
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
  const float bed_;
  std::unique_ptr<std::atomic<bool>[]> rendered_;
  std::atomic<bool> flipped_{false};
  const Device* device_ = nullptr;
  std::atomic<Frames> largestDistance_{0};
  std::atomic<int> lateBlocks_{0};
};

// Lays what is captured on the clock: frame i of a block stamped t goes to clock time t + i,
// both channels averaged as the recorder does.
class ClockTimeline : public CaptureListener {
 public:
  ClockTimeline(ClockTime from, Frames length) : from_(from), samples_(length, 0.0f) {}

  void captured(const float* in, Frames frames, ClockTime inputTime) noexcept override {
    for (Frames i = 0; i < frames; ++i) {
      const ClockTime at = inputTime + i - from_;
      float sum = 0;
      for (int c = 0; c < kCaptureChannels; ++c) sum += in[i * kCaptureChannels + c];
      if (at >= 0 && at < static_cast<ClockTime>(samples_.size()))
        samples_[at] = sum / kCaptureChannels;
    }
    // How far the stamps stray from a plain count of frames since the first block: on one
    // crystal they should not stray at all, and a recorder would take straying for drift. A
    // jump ahead by more than a millisecond is audio the server lost (a period missed under
    // load, an outage): the device says so by the jump, and the count starts afresh.
    if (frames_ == 0 || inputTime - (firstStamp_ + frames_) > kFramesPerMillisecond) {
      firstStamp_ = inputTime;
      frames_ = 0;
    }
    const Frames stray = inputTime - (firstStamp_ + frames_);
    if (std::abs(stray) > largestStray_) {
      largestStray_ = std::abs(stray);
      strayAt_ = inputTime;
    }
    if (inputTime < lastEnd_) wentBack_ = true;
    lastEnd_ = inputTime + frames;
    end_.store(lastEnd_);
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
  // The runs of silence between `from` and `to` longer than `longerThan` frames, where what was
  // played has a bed under its clicks: frames never captured, or captured while nothing of
  // ours was heard. Shorter runs are the stamps' own jitter (PulseAudio's lines move by a frame
  // or two between blocks), which a recorder smooths.
  struct Run {
    ClockTime at;
    Frames frames;
  };
  std::vector<Run> silentRuns(ClockTime from, ClockTime to, Frames longerThan) const {
    std::vector<Run> runs;
    ClockTime runStart = -1;
    for (ClockTime t = std::max(from, from_);
         t <= std::min(to, from_ + static_cast<ClockTime>(samples_.size())); ++t) {
      const bool quiet = t < to && std::abs(samples_[t - from_]) < 0.05f;
      if (quiet && runStart < 0) runStart = t;
      if (!quiet && runStart >= 0) {
        if (t - runStart > longerThan) runs.push_back({runStart, t - runStart});
        runStart = -1;
      }
    }
    return runs;
  }
  Frames largestStray() const { return largestStray_; }
  ClockTime strayAt() const { return strayAt_; }
  // Whether a block was ever stamped before the end of the one before it.
  bool wentBack() const { return wentBack_; }
  // Just after the last frame captured so far (the capture thread writes it).
  ClockTime end() const { return end_.load(); }

 private:
  const ClockTime from_;
  std::vector<float> samples_;
  ClockTime firstStamp_ = 0;
  Frames frames_ = 0;
  Frames largestStray_ = 0;
  ClockTime strayAt_ = 0;
  ClockTime lastEnd_ = 0;
  bool wentBack_ = false;
  std::atomic<ClockTime> end_{0};

};

// What a run of clicks found: the worst error of those heard, and how many were.
struct ClickErrors {
  Frames worst = 0;
  int found = 0;
  int misplaced = 0;  // found more than the tolerance off
};

// How far a click may come back from its instant, in frames: a millisecond where the device
// assures alignment; where it says it cannot (pipewire-pulse, which reports no device latency
// and only the last graph cycle's indices, and whose index falls behind for seconds at a time),
// only that the click is heard somewhere near, within half the distance between clicks.
Frames clickTolerance(const SoundServerDevice& device) {
  return device.notice() == DeviceNotice::kAlignmentUnsure ? 45 * kFramesPerMillisecond
                                                           : kFramesPerMillisecond;
}

// A click is looked for within `window` of its instant: one found further off counts as lost.
ClickErrors findClicks(const ClickRenderer& renderer, const ClockTimeline& timeline, int from,
                       int to, Frames tolerance, Frames window = 20 * kFramesPerMillisecond) {
  ClickErrors result;
  for (int i = from; i < to; ++i) {
    const ClockTime expected = renderer.click(i);
    const auto peak = timeline.peakNear(expected, window);
    if (!peak) {
      std::printf("click %d at %lld lost (%s)\n", i, static_cast<long long>(expected),
                  renderer.rendered(i) ? "rendered" : "skipped by an xrun");
      continue;
    }
    ++result.found;
    const Frames error = peak->at - expected;
    result.worst = std::max(result.worst, std::abs(error));
    if (std::abs(error) > tolerance) {
      ++result.misplaced;
      std::printf("click %d at %lld came back %lld frames off\n", i,
                  static_cast<long long>(expected), static_cast<long long>(error));
    }
  }
  EXPECT_EQ(result.misplaced, 0) << "clicks more than " << tolerance << " frames off";
  return result;
}

// Waits until the device's clock reaches `until`: for as long as that takes in real time, and
// a loaded machine's slack more. False when the clock stopped short (a lost or stalled stream).
bool waitForClock(const Device& device, ClockTime until) {
  constexpr auto kSlack = 20s;
  const auto span = std::chrono::milliseconds(std::max<ClockTime>(0, until - device.now()) /
                                              kFramesPerMillisecond);
  return test_support::waitUntil([&] { return device.now() >= until; }, span + kSlack, 5ms);
}

// Fails the test when the clock does not reach `until`, with the renderer and the listener
// detached first: they are destroyed before the device.
#define ASSERT_CLOCK_REACHES(device, until)                                           \
  do {                                                                                \
    const ClockTime until_ = (until);                                                 \
    if (!waitForClock(device, until_)) {                                              \
      (device).setRenderer(nullptr);                                                  \
      (device).setCaptureListener(nullptr);                                           \
      FAIL() << "the clock stopped at " << (device).now() << ", short of " << until_ \
             << ": " << (device).status();                                            \
    }                                                                                 \
  } while (false)

// How many clicks a loopback run plays, 0.1 s apart: BELMIRRA_LOOPBACK_CLICKS overrides the
// few seconds a test run takes, for a long look at how the clock holds.
int loopbackClicks() {
  const char* text = std::getenv("BELMIRRA_LOOPBACK_CLICKS");
  const int clicks = text != nullptr ? std::atoi(text) : 0;
  return clicks >= 4 ? clicks : 30;
}

TEST(RealServerDevice, ClicksComeBackThroughTheMonitorAtTheInstantTheyWereRenderedFor) {
  RUNNING_DEVICE_OR_RETURN(device);

  const ClockTime start = device.now();
  const Frames period = 4801;  // not a multiple of any block size, so clicks fall anywhere
  const int clicks = loopbackClicks();
  ClickRenderer renderer(start + device.outputDelay() + 5 * kFramesPerMillisecond, period, clicks);
  ClockTimeline timeline(start, renderer.click(clicks) - start + kRate);
  device.setCaptureListener(&timeline);
  device.setRenderer(&renderer);

  // Halfway, drop what is queued and change the clicks: from shortly after the drop on, the
  // new ones are heard, still at their own instants.
  ASSERT_CLOCK_REACHES(device, renderer.click(clicks / 2) + period / 3);
  renderer.flip();
  device.discardQueuedPlayback();
  const ClockTime discardedAt = device.now();
  // What a PipeWire graph holds cannot be taken back: up to two periods of the longest the
  // streams ask for (2048 frames) are still heard after the drop. PulseAudio drops all but a
  // few milliseconds.
  const Frames stillHeard =
      (device.status() == "PipeWire" ? 2 * 2048 : 0) + 10 * kFramesPerMillisecond;
  ASSERT_CLOCK_REACHES(device, renderer.click(clicks) + 200 * kFramesPerMillisecond);
  device.setRenderer(nullptr);
  device.setCaptureListener(nullptr);

  // A loaded machine may miss a deadline now and then; a click lost to that is lost, but
  // every click that is heard must be heard where it was meant to be.
  const ClickErrors errors = findClicks(renderer, timeline, 0, clicks, clickTolerance(device));
  for (int i = 0; i < clicks; ++i) {
    const ClockTime expected = renderer.click(i);
    const auto peak = timeline.peakNear(expected, 20 * kFramesPerMillisecond);
    if (!peak) continue;
    if (expected >= discardedAt + stillHeard) {
      EXPECT_LT(peak->value, 0.0f) << "click " << i << " still had the dropped polarity";
    } else if (expected < discardedAt) {
      EXPECT_GT(peak->value, 0.0f) << "click " << i;
    }
  }
  // Guards misplacement always; losses only where no load runs, where a third lost is a fault.
  if (!test_support::underLoad()) {
    EXPECT_GE(errors.found, clicks * 2 / 3) << "too many clicks lost";
  }
  // Playback and monitor share one crystal: the stamps of consecutive blocks follow each
  // other frame for frame, or a recorder would take their wander for drift.
  EXPECT_LE(timeline.largestStray(), clickTolerance(device));
  std::printf(
      "loopback on %s: worst click error %lld frames (%.3f ms) over %d of %d clicks; "
      "capture stamps strayed up to %lld frames from a plain count, %.2f s in (discarded %.2f s "
      "in)\n",
      device.status().c_str(), static_cast<long long>(errors.worst), errors.worst * 1000.0 / kRate,
      errors.found, clicks, static_cast<long long>(timeline.largestStray()),
      static_cast<double>(timeline.strayAt() - start) / kRate,
      static_cast<double>(discardedAt - start) / kRate);
}

// Callbacks that run past their cycle's deadline, as a busy machine makes one now and then.
// What a late render wrote reaches the graph only in a later cycle, and must be lost rather
// than heard a period late; a late capture callback finds blocks of several cycles waiting,
// stamped by whichever cycle's time it reads, and each must still land at its own instant.
// Every ninth call stalls, longer than a short period.
void stall(int& calls, std::chrono::microseconds length) {
  if (++calls % 9 != 0) return;
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) {
  }
}
// Passes each callback on to the renderer and the listener it stands in front of, then stalls.
class StallingCallbacks : public PlaybackRenderer, public CaptureListener {
 public:
  StallingCallbacks(PlaybackRenderer& renderer, std::chrono::microseconds renderStall,
                    CaptureListener& listener, std::chrono::microseconds captureStall)
      : renderer_(renderer),
        listener_(listener),
        renderStall_(renderStall),
        captureStall_(captureStall) {}
  void render(float* out, Frames frames, ClockTime heardAt) noexcept override {
    renderer_.render(out, frames, heardAt);
    stall(renders_, renderStall_);
  }
  void captured(const float* in, Frames frames, ClockTime inputTime) noexcept override {
    listener_.captured(in, frames, inputTime);
    stall(captures_, captureStall_);
  }

 private:
  PlaybackRenderer& renderer_;
  CaptureListener& listener_;
  const std::chrono::microseconds renderStall_;
  const std::chrono::microseconds captureStall_;
  int renders_ = 0;
  int captures_ = 0;
};

TEST(RealServerDevice, CallbacksPastTheirDeadlineLoseAudioButNeverMoveIt) {
  RUNNING_DEVICE_OR_RETURN(device);
  if (device.status() != "PipeWire") GTEST_SKIP() << "the graph's deadline is PipeWire's";
  const ClockTime start = device.now();
  const Frames period = 1201;
  const int clicks = 80;
  ClickRenderer clicksRenderer(start + device.outputDelay() + 5 * kFramesPerMillisecond, period,
                               clicks);
  ClockTimeline timeline(start, clicksRenderer.click(clicks) - start + kRate);
  // Stalls longer than a period of 256 frames, shorter than one of 1024 (21 ms).
  StallingCallbacks stalling(clicksRenderer, 8ms, timeline, 7ms);
  device.setCaptureListener(&stalling);
  device.setRenderer(&stalling);
  ASSERT_CLOCK_REACHES(device, clicksRenderer.click(clicks) + 200 * kFramesPerMillisecond);
  device.setRenderer(nullptr);
  device.setCaptureListener(nullptr);
  // Guards misplacement only: the stalls lose blocks by design.
  const ClickErrors errors =
      findClicks(clicksRenderer, timeline, 0, clicks, clickTolerance(device));
  std::printf("stalled callbacks on %s: worst click error %lld frames over %d of %d clicks\n",
              device.status().c_str(), static_cast<long long>(errors.worst), errors.found, clicks);
}

// Cold opens, one after another: the first frame each new session renders is heard at the
// instant the clock stood at when it opened, and comes back through the monitor there. Each
// session begins with a click on that very frame, then others a period and more after it. (A
// graph may drop the first buffer a new stream queues; a session that rendered into it would
// lose its first frames, and with them the opening of a take.)
TEST(RealServerDevice, EachColdOpenIsHeardFromTheInstantTheClockStoodAt) {
  constexpr int kOpens = 20;
  constexpr Frames kPeriod = 2501;  // past any graph period, off every block size
  constexpr int kClicks = 8;
  int firstHeard = 0;
  bool assured = true;
  for (int open = 0; open < kOpens; ++open) {
    // The renderer and the listener outlive the device whose callbacks use them.
    std::optional<ClickRenderer> renderer;
    std::optional<ClockTimeline> timeline;
    auto device = std::make_unique<SoundServerDevice>("belmirra-test");
    const ClockTime stood = device->now();
    renderer.emplace(stood, kPeriod, kClicks);
    timeline.emplace(stood - kRate, renderer->click(kClicks) - stood + 2 * kRate);
    device->setCaptureListener(&*timeline);
    device->setRenderer(&*renderer);
    device->setStreamsWanted(StreamUser::kRecorder, true);
    RUNNING_SERVER_OR_RETURN(*device);
    const ClockTime end = renderer->click(kClicks) + 200 * kFramesPerMillisecond;
    ASSERT_CLOCK_REACHES(*device, end);
    EXPECT_TRUE(test_support::waitUntil([&] { return timeline->end() >= end; }, 10s))
        << "capture stopped at " << timeline->end();
    device->setRenderer(nullptr);
    device->setCaptureListener(nullptr);
    EXPECT_TRUE(renderer->rendered(0))
        << "open " << open << ": the first frame was never asked for";
    const Frames tolerance = clickTolerance(*device);
    const ClickErrors errors =
        findClicks(*renderer, *timeline, 0, kClicks, tolerance, kPeriod / 2 - 1);
    const bool heard = timeline->peakNear(stood, tolerance).has_value();
    firstHeard += heard ? 1 : 0;
    assured = assured && device->notice() != DeviceNotice::kAlignmentUnsure;
    std::printf("cold open %d on %s: the first frame %s; %d of %d clicks, worst error %lld\n",
                open, device->status().c_str(), heard ? "heard" : "lost", errors.found, kClicks,
                static_cast<long long>(errors.worst));
  }
  // A loaded machine may lose any block, the first too, and a busy one now and then; a graph
  // that drops a new stream's first buffer drops it in a quarter to a third of the opens. Through
  // pipewire-pulse, whose timing the device cannot trust, the first frame is often lost:
  // reported, not held to.
  if (assured && !test_support::underLoad()) {
    EXPECT_GE(firstHeard, kOpens - 1) << "the first frame of cold opens was lost";
  }
}

// A server known to report too little for exact alignment must be named as such to the singer,
// and one that reports enough must not be.
TEST(RealServerDevice, SaysWhetherThisServerAssuresAlignment) {
  const char* kind = std::getenv("BELMIRRA_TEST_SERVER");
  if (kind == nullptr) GTEST_SKIP() << "BELMIRRA_TEST_SERVER does not say which server runs";
  RUNNING_DEVICE_OR_RETURN(device);
  const bool onlyPulseProtocolOnPipeWire = std::string(kind) == "pipewire-pulse";
  EXPECT_EQ(device.notice() == DeviceNotice::kAlignmentUnsure, onlyPulseProtocolOnPipeWire)
      << kind << " through " << device.status();
}

TEST(RealServerDevice, ClockAdvancesAtTheRateAndOutputDelayBoundsTheRealDistance) {
  RUNNING_DEVICE_OR_RETURN(device);
  ClickRenderer renderer(0, kRate, 0);
  renderer.watch(&device);
  device.setRenderer(&renderer);
  ASSERT_CLOCK_REACHES(device, device.now() + 200 * kFramesPerMillisecond);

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
  EXPECT_EQ(delayLow, delayHigh) << "outputDelay moved while playing";
  EXPECT_GT(delay, 0);
  // A server whose timing cannot be trusted (its index falls behind for seconds) is not held to
  // the rate or the promise built on its timing; the singer is told instead.
  if (device.notice() == DeviceNotice::kAlignmentUnsure) return;
  EXPECT_NEAR(rate, kRate, kRate * 0.01);
  EXPECT_LE(renderer.largestDistance(), delay);
  EXPECT_EQ(renderer.lateBlocks(), 0) << "blocks were rendered for time already heard";
}

// The harness's server, stopped and started again under a running device: the clock halts
// where the last frame was heard, the device reconnects by itself, and clicks rendered after
// the restart come back at their own instants, with captured input times never going back.
TEST(RealServerDevice, AServerRestartedMidRunHaltsTheClockAndTheDeviceCarriesOn) {
  const char* control = std::getenv("BELMIRRA_TEST_SERVER_CONTROL");
  if (control == nullptr) GTEST_SKIP() << "BELMIRRA_TEST_SERVER_CONTROL is not set";
  RUNNING_DEVICE_OR_RETURN(device);
  const Frames period = 4801;
  const int clicks = 40;
  // The clicks after the restart are laid from the clock there; before it, from the start.
  const ClockTime start = device.now();
  ClockTimeline timeline(start, 60 * kRate);
  device.setCaptureListener(&timeline);
  auto before = std::make_unique<ClickRenderer>(
      start + device.outputDelay() + 5 * kFramesPerMillisecond, period, clicks / 2);
  device.setRenderer(before.get());
  ASSERT_CLOCK_REACHES(device, before->click(clicks / 2 - 1) + 100 * kFramesPerMillisecond);

  ASSERT_EQ(std::system((std::string(control) + " stop").c_str()), 0);
  // The device learns of the loss within moments; from then on the clock stands still.
  EXPECT_TRUE(test_support::waitUntil([&] { return device.notice() == DeviceNotice::kLost; }, 5s))
      << device.status();
  EXPECT_FALSE(device.running());
  const ClockTime halted = device.now();
  EXPECT_FALSE(test_support::waitUntil([&] { return device.now() != halted; }, 300ms))
      << "the clock ran on without a server";

  ASSERT_EQ(std::system((std::string(control) + " start").c_str()), 0);
  ASSERT_TRUE(device.waitUntilRunning(kServerReachTimeout)) << device.status();
  EXPECT_GE(device.now(), halted);
  ClickRenderer after(device.now() + device.outputDelay() + 5 * kFramesPerMillisecond, period,
                      clicks / 2);
  device.setRenderer(&after);
  ASSERT_CLOCK_REACHES(device, after.click(clicks / 2) + 200 * kFramesPerMillisecond);
  device.setRenderer(nullptr);
  device.setCaptureListener(nullptr);

  const Frames tolerance = clickTolerance(device);
  const ClickErrors errorsBefore = findClicks(*before, timeline, 0, clicks / 2, tolerance);
  const ClickErrors errorsAfter = findClicks(after, timeline, 0, clicks / 2, tolerance);
  if (device.notice() != DeviceNotice::kAlignmentUnsure && !test_support::underLoad()) {
    EXPECT_GE(errorsAfter.found, clicks / 2 * 2 / 3) << "too many clicks lost after the restart";
  }
  EXPECT_FALSE(timeline.wentBack()) << "captured input times went back";
  std::printf("restart on %s: worst click error %lld frames before, %lld after (%d, %d found)\n",
              device.status().c_str(), static_cast<long long>(errorsBefore.worst),
              static_cast<long long>(errorsAfter.worst), errorsBefore.found, errorsAfter.found);
}

// The output of a command, or nothing if it failed.
std::optional<std::string> commandOutput(const std::string& command) {
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  if (pclose(pipe) != 0) return std::nullopt;
  return text;
}

// A sink input or source output as `pactl list` gives it: its index and its device's.
struct Listed {
  int index = -1;
  int device = -1;
};

// The sink inputs or source outputs ("sink-inputs", "source-outputs") that the application of
// that name holds. pipewire-pulse lists a native PipeWire stream's client properties (its
// application.name) only once it has learnt them, which may be never while the stream runs;
// the stream's node bears the application's name too.
std::vector<Listed> streamsOf(const char* kind, const std::string& application) {
  std::vector<Listed> found;
  const auto listing = commandOutput(std::string("LC_ALL=C pactl list ") + kind);
  if (!listing) return found;
  Listed current;
  bool ours = false;
  const auto keep = [&] {
    if (ours && current.index >= 0) found.push_back(current);
  };
  std::size_t at = 0;
  while (at < listing->size()) {
    const std::size_t end = std::min(listing->find('\n', at), listing->size());
    const std::string line = listing->substr(at, end - at);
    at = end + 1;
    const std::size_t hash = line.find(" #");
    if (hash != std::string::npos && line[0] != ' ' && line[0] != '\t') {
      keep();
      current = {.index = std::atoi(line.c_str() + hash + 2)};
      ours = false;
    } else if (const std::size_t device = line.find_first_of(':');
               device != std::string::npos &&
               (line.rfind("\tSink: ", 0) == 0 || line.rfind("\tSource: ", 0) == 0)) {
      current.device = std::atoi(line.c_str() + device + 1);
    } else if (line.find("application.name = \"" + application + "\"") != std::string::npos ||
               line.find("node.name = \"" + application + "\"") != std::string::npos) {
      ours = true;
    }
  }
  keep();
  return found;
}

// The index of the sink or source ("sinks", "sources") of that name.
std::optional<int> deviceIndex(const char* kind, const std::string& name) {
  const auto listing = commandOutput(std::string("LC_ALL=C pactl list short ") + kind);
  if (!listing) return std::nullopt;
  std::size_t at = 0;
  while (at < listing->size()) {
    const std::size_t end = std::min(listing->find('\n', at), listing->size());
    const std::string line = listing->substr(at, end - at);
    at = end + 1;
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos && line.compare(tab + 1, name.size() + 1, name + "\t") == 0)
      return std::atoi(line.c_str());
  }
  return std::nullopt;
}

// The streams are moved to another sink mid-run (what the sound settings do when the singer picks
// headphones), and that sink is then removed (a headset unplugged), so both go back: each is a new
// device, with a latency of its own. The clicks rendered for every instant come back at that
// instant on both sides of each change (the clock halts there, as at a loss, and carries on on
// the new device), the captured input times never go back, and what could not be heard at the
// removal is a halt, not a hole: under the clicks a bed is played, and the capture holds it on
// without a gap. (At the move it may not: the streams are moved one after the other, and
// between the two the capture hears a sink that plays nothing.)

TEST(RealServerDevice, StreamsMovedToAnotherSinkAndBackStayOnTheClock) {
  RUNNING_DEVICE_OR_RETURN(device);
  const auto loaded = commandOutput(
      "pactl load-module module-null-sink sink_name=belmirra_other rate=48000 channels=2");
  if (!loaded) GTEST_SKIP() << "the server cannot load another sink";
  const int module = std::atoi(loaded->c_str());
  const ClockTime start = device.now();
  const Frames period = 4801;
  const int clicks = 60;  // 6 s
  ClickRenderer renderer(start + device.outputDelay() + 5 * kFramesPerMillisecond, period, clicks,
                         0.1f);
  ClockTimeline timeline(start, renderer.click(clicks) - start + kRate);
  device.setCaptureListener(&timeline);
  device.setRenderer(&renderer);

  // The sound settings move each stream on its own, and a server may take its time to follow
  // (pipewire-pulse drops a move asked before it has learnt the streams' node): each is asked
  // again until it is listed on the device, within a deadline.
  const auto move = [&](const std::string& sink) {
    const std::optional<int> sinkIndex = deviceIndex("sinks", sink);
    const std::optional<int> sourceIndex = deviceIndex("sources", sink + ".monitor");
    ASSERT_TRUE(sinkIndex && sourceIndex) << sink << " is not listed";
    const bool moved = test_support::waitUntil(
        [&] {
          bool all = true;
          for (const auto& [kind, command, to, target] :
               {std::tuple{"sink-inputs", "move-sink-input", *sinkIndex, sink},
                std::tuple{"source-outputs", "move-source-output", *sourceIndex,
                           sink + ".monitor"}}) {
            const std::vector<Listed> streams = streamsOf(kind, "belmirra-test");
            if (streams.empty()) all = false;
            for (const Listed& stream : streams) {
              if (stream.device == to) continue;
              all = false;
              commandOutput(std::string("pactl ") + command + " " + std::to_string(stream.index) +
                            " " + target);
            }
          }
          return all;
        },
        5s, 100ms);
    EXPECT_TRUE(moved) << "the streams were not moved to " << sink;
  };
  const auto clockReaches = [&](ClockTime t) {
    return test_support::waitUntil([&] { return device.now() >= t; }, 10s);
  };
  ASSERT_TRUE(clockReaches(renderer.click(clicks / 3)));
  const ClockTime movedAt = device.now();
  move("belmirra_other");
  ASSERT_TRUE(clockReaches(renderer.click(2 * clicks / 3)));
  const ClockTime removedAt = device.now();
  EXPECT_TRUE(commandOutput("pactl unload-module " + std::to_string(module)));
  const ClockTime last = renderer.click(clicks) + 200 * kFramesPerMillisecond;
  ASSERT_TRUE(clockReaches(last));
  // After each change capture waits in the server until its new line has settled, which takes
  // seconds where a busy machine answers slowly; it is stamped then.
  EXPECT_TRUE(test_support::waitUntil([&] { return timeline.end() >= last; }, 10s))
      << "capture stopped at " << timeline.end();
  device.setRenderer(nullptr);
  device.setCaptureListener(nullptr);

  // Every click heard in its place, looked for as far as half the way to the next, so that one
  // a period off (a block placed by the wrong cycle) counts as misplaced, not lost. A loaded
  // machine may lose some, here more than anywhere (the clock stands after each change until
  // replies quick enough to be believed have come), but the device carries on after each change.
  const Frames tolerance = clickTolerance(device);
  ClickErrors errors;
  for (const auto& [from, to] : {std::pair{0, clicks / 3}, std::pair{clicks / 3, 2 * clicks / 3},
                                std::pair{2 * clicks / 3, clicks}}) {
    const ClickErrors part = findClicks(renderer, timeline, from, to, tolerance, period / 2 - 1);
    // Through pipewire-pulse the lines may take longer than the two seconds between changes to
    // be learnt afresh (the singer is told that server cannot be trusted): reported there.
    if (device.notice() != DeviceNotice::kAlignmentUnsure) {
      EXPECT_GT(part.found, 0) << "no click came back from " << from << " to " << to;
    } else if (part.found == 0) {
      std::printf("no click came back from %d to %d\n", from, to);
    }
    errors.found += part.found;
    errors.worst = std::max(errors.worst, part.worst);
  }
  EXPECT_FALSE(timeline.wentBack()) << "captured input times went back";

  // Silence in the capture, in frames: after the move, and in the second after the removal.
  const auto silence = [&](ClockTime from, ClockTime to) {
    Frames frames = 0;
    for (const ClockTimeline::Run& run : timeline.silentRuns(from, to, kFramesPerMillisecond)) {
      std::printf("silent for %lld frames from %.3f s in\n", static_cast<long long>(run.frames),
                  static_cast<double>(run.at - start) / kRate);
      frames += run.frames;
    }
    return frames;
  };
  const Frames silentAfterMove = silence(movedAt, removedAt);
  const Frames silentAfterRemoval = silence(removedAt, removedAt + kRate);
  // A loaded machine may lose a period anywhere; a server that cannot be trusted to a
  // millisecond is held only to the clicks' places.
  if (device.notice() != DeviceNotice::kAlignmentUnsure && !test_support::underLoad()) {
    EXPECT_EQ(silentAfterRemoval, 0) << "a hole where the removed sink's streams went back";
  }
  std::printf(
      "device changes on %s: worst click error %lld frames over %d of %d clicks "
      "(moved %.2f s in, removed %.2f s in); silent %lld frames after the move, %lld "
      "after the removal\n",
      device.status().c_str(), static_cast<long long>(errors.worst), errors.found, clicks,
      static_cast<double>(movedAt - start) / kRate, static_cast<double>(removedAt - start) / kRate,
      static_cast<long long>(silentAfterMove), static_cast<long long>(silentAfterRemoval));
}

// A PulseAudio server of the test's own, in a fresh folder, that the test may kill and start
// again on the same socket.
class OwnPulseServer {
 public:
  explicit OwnPulseServer(const std::filesystem::path& folder)
      : folder_(folder), socket_((folder / "native").string()) {
    const std::string script = (folder / "server.pa").string();
    std::FILE* file = std::fopen(script.c_str(), "w");
    if (file == nullptr) return;
    std::fprintf(file,
                 "load-module module-native-protocol-unix socket=%s auth-anonymous=1\n"
                 "load-module module-null-sink sink_name=own rate=48000 channels=2\n"
                 "set-default-sink own\nset-default-source own.monitor\n",
                 socket_.c_str());
    std::fclose(file);
    start();
  }
  ~OwnPulseServer() { kill(); }

  std::string address() const { return "unix:" + socket_; }
  void start() {
    std::filesystem::remove(socket_);
    pid_ = fork();
    if (pid_ == 0) {
      setenv("PULSE_RUNTIME_PATH", folder_.c_str(), 1);
      setenv("PULSE_STATE_PATH", folder_.c_str(), 1);
      // A server of its own, on no session bus: where the harness runs a bus beside its own
      // server (for a PipeWire's session manager), that server's name on it is taken.
      setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
      setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder_ / "no-bus").string()).c_str(), 1);
      const std::string script = (folder_ / "server.pa").string();
      const std::string log = "--log-target=file:" + (folder_ / "server.log").string();
      execlp("pulseaudio", "pulseaudio", "-n", "-F", script.c_str(), "--daemonize=no",
             "--exit-idle-time=-1", "--use-pid-file=no", log.c_str(), nullptr);
      _exit(127);
    }
    // A server that never opens its socket shows as a device that never runs.
    test_support::waitUntil([&] { return std::filesystem::exists(socket_); }, 20s, 10ms);
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::filesystem::path folder_;
  std::string socket_;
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

// Waits until the device has tried and failed at least once, and returns what it says.
std::string firstFailure(const SoundServerDevice& device, std::chrono::seconds timeout) {
  test_support::waitUntil([&] { return device.notice() == DeviceNotice::kNoServer; }, timeout);
  return device.status();
}

TEST(RealServerDevice, WithoutAServerTheDeviceSaysWhyAndKeepsTrying) {
  const TemporaryFolder folder("belmirra-server-test");
  ScopedServerAddress address("unix:" + (folder / "missing").string());
  auto device = wantedDevice({openPulseSession});
  const std::string status = firstFailure(*device, 5s);
  EXPECT_EQ(device->notice(), DeviceNotice::kNoServer);
  EXPECT_FALSE(device->running());
  expectServerReason(status);
}

TEST(RealServerDevice, AServerThatNeverAnswersDoesNotHangTheDevice) {
  // A socket that accepts connections into its backlog and never says a word.
  const TemporaryFolder folder("belmirra-server-test");
  const std::string path = (folder / "silent").string();
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ScopedServerAddress server("unix:" + path);

  // The library's own reply timeout is far longer; a session gives up on its own bound, and
  // the device can be closed meanwhile.
  auto device = wantedDevice({openPulseSession});
  const std::string status = firstFailure(*device, 15s);
  EXPECT_EQ(device->notice(), DeviceNotice::kNoServer);
  expectServerReason(status);
  const auto closing = std::chrono::steady_clock::now();
  device.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s);
  close(listener);
}

// PulseAudio killed under a running session and started again on the same socket: every call
// returns meanwhile, the clock halts and never goes back, and the device reconnects by itself.
TEST(RealServerDevice, APulseAudioServerThatDiesMidwayLeavesACalmDeviceThatReconnects) {
  const TemporaryFolder folder("belmirra-server-test");
  OwnPulseServer server(folder.path());
  ScopedServerAddress address(server.address());
  RUNNING_DEVICE_OR_RETURN(device, openPulseSession);
  EXPECT_EQ(device.status(), kPulseBackendName);
  ClickRenderer renderer(0, kRate, 0);
  ClockTimeline timeline(0, kRate);
  device.setRenderer(&renderer);
  device.setCaptureListener(&timeline);
  const ClockTime started = device.now();
  ASSERT_CLOCK_REACHES(device, started + 200 * kFramesPerMillisecond);

  const ClockTime before = device.now();
  server.kill();
  EXPECT_TRUE(test_support::waitUntil([&] { return device.notice() == DeviceNotice::kLost; }, 10s))
      << "the loss was never noticed: " << device.status();
  EXPECT_GE(device.now(), before);
  device.discardQueuedPlayback();
  device.setRenderer(nullptr);
  device.setCaptureListener(nullptr);
  // The clock halts once the loss is known; from then on it stands still.
  EXPECT_TRUE(test_support::waitUntil(
      [&] { return device.outputDelay() == SoundServerDevice::kDelayWhileStanding; }, 10s))
      << "with the clock standing, nothing is ahead of it";
  const ClockTime halted = device.now();
  EXPECT_FALSE(test_support::waitUntil([&] { return device.now() != halted; }, 700ms))
      << "the clock ran on without a server";

  server.start();
  EXPECT_TRUE(device.waitUntilRunning(kServerReachTimeout)) << device.status();
  EXPECT_TRUE(test_support::waitUntil([&] { return device.now() > halted; }, 10s))
      << "the clock did not carry on";
  EXPECT_FALSE(timeline.wentBack());
}

}  // namespace
}  // namespace audio

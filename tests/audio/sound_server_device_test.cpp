// The device's life around its sessions, on a fake server the test drives: nothing runs until
// the streams are wanted, an idle device closes its session, and a lost server halts the clock,
// fills what never arrived with silence and carries on from the same instant once back.
#include "audio/sound_server_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

namespace audio {
namespace {

using namespace std::chrono_literals;

// A sound server the test switches on and off. Each session it opens runs nothing by itself:
// the test plays its audio thread with cycle().
class FakeServer {
 public:
  struct Session final : StreamSession {
    Session(FakeServer& server, const SessionContext& context)
        : server(server), context(context), origin(context.clock->now()) {}
    ~Session() override {
      std::lock_guard lock(server.mutex);
      server.live = nullptr;
    }
    Frames outputDelay() const noexcept override { return 960; }
    // A real session waits for its loop's lock here, which its loop thread holds while it says
    // the server was lost: the server's mutex plays that lock.
    void discardQueuedPlayback() override {
      std::lock_guard lock(server.mutex);
      ++server.discards;
    }
    bool lost() const noexcept override { return lostFlag.load(); }
    bool alignmentAssured() const noexcept override { return server.assured; }

    FakeServer& server;
    SessionContext context;
    const ClockTime origin;
    std::atomic<bool> lostFlag{false};
  };

  static SessionResult open(const SessionContext& context) {
    FakeServer& server = *current;
    if (server.frozen) {
      // A frozen server takes the connection and never answers: the attempt times out.
      std::this_thread::sleep_for(400ms);
      ++server.opened;
      return {nullptr, "没有回答"};
    }
    std::lock_guard lock(server.mutex);
    ++server.opened;
    if (!server.up) return {nullptr, "没有服务器"};
    auto session = std::make_unique<Session>(server, context);
    server.live = session.get();
    return {std::move(session), "Fake"};
  }

  // The test thread, as the session's audio thread: the clock reads `clock`, a block of
  // `frames` is rendered and one is captured with input time `inputTime`.
  void cycle(ClockTime clock, Frames frames, ClockTime inputTime) {
    std::lock_guard lock(mutex);
    ASSERT_NE(live, nullptr);
    live->context.clock->publish({.atOrigin = static_cast<double>(clock)});
    std::vector<float> buffer(static_cast<std::size_t>(frames * 2), 0.25f);
    live->context.renderer->render(buffer.data(), frames, clock + live->outputDelay());
    live->context.listener->captured(buffer.data(), frames, inputTime);
  }

  // The server dies: the session halts the clock and says so, as a real one does.
  void kill() {
    std::lock_guard lock(mutex);
    up = false;
    if (live == nullptr) return;
    live->context.clock->halt();
    live->lostFlag = true;
    live->context.onLost();
  }

  ClockTime liveOrigin() {
    std::lock_guard lock(mutex);
    return live != nullptr ? live->origin : -1;
  }

  static inline FakeServer* current = nullptr;
  std::mutex mutex;
  bool up = true;
  bool assured = true;
  // Counted under `mutex` by the device's thread; read by the test without it.
  std::atomic<int> opened{0};
  std::atomic<int> discards{0};
  std::atomic<bool> frozen{false};
  Session* live = nullptr;
};

// What the listener was given: blocks with their input times.
struct Blocks final : CaptureListener {
  void captured(const float* in, Frames frames, ClockTime inputTime) noexcept override {
    std::lock_guard lock(mutex);
    blocks.push_back({inputTime, frames, in[0]});
  }
  struct Block {
    ClockTime inputTime;
    Frames frames;
    float first;
  };
  std::mutex mutex;
  std::vector<Block> blocks;
};

struct Heard final : PlaybackRenderer {
  void render(float* out, Frames frames, ClockTime heardAt) noexcept override {
    std::fill_n(out, frames * kPlaybackChannels, 0.0f);
    last = heardAt;
  }
  std::atomic<ClockTime> last{-1};
};

class SoundServerDeviceTest : public ::testing::Test {
 protected:
  SoundServerDeviceTest() { FakeServer::current = &server; }
  // What the device does by itself within a few of its retries.
  static bool eventually(const std::function<bool()>& done) {
    // Longer than the linger, with room for a machine under load.
    return test_support::waitUntil(done, SoundServerDevice::kLinger + 5s, 10ms);
  }
  FakeServer server;
};

TEST_F(SoundServerDeviceTest, OpensNothingUntilWantedAndClosesWhenNobodyWantsItAnyMore) {
  SoundServerDevice device("test", {FakeServer::open});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.opened, 0);
  EXPECT_FALSE(device.running());
  EXPECT_EQ(device.outputDelay(), SoundServerDevice::kDelayWhileStanding)
      << "nothing is rendered while no stream runs: a start is heard soon after they open";

  device.setStreamsWanted(StreamUser::kPlayer, true);
  ASSERT_TRUE(device.waitUntilRunning(2s));
  EXPECT_EQ(server.opened, 1);
  EXPECT_EQ(device.outputDelay(), 960);
  server.cycle(5000, 480, 4000);
  device.setStreamsWanted(StreamUser::kRecorder, true);
  device.setStreamsWanted(StreamUser::kPlayer, false);
  // The recorder still wants it: the session stays past the linger.
  std::this_thread::sleep_for(SoundServerDevice::kLinger + 200ms);
  EXPECT_TRUE(device.running());
  device.setStreamsWanted(StreamUser::kRecorder, false);
  EXPECT_TRUE(device.running()) << "a pause and a resume within the linger keep the streams";
  ASSERT_TRUE(eventually([&] { return !device.running(); }));
  EXPECT_EQ(server.opened, 1);
  EXPECT_EQ(device.now(), 5000) << "the clock stands where it was";
  EXPECT_EQ(device.outputDelay(), SoundServerDevice::kDelayWhileStanding);
}

TEST_F(SoundServerDeviceTest, ALostServerHaltsTheClockFillsTheLostAudioAndCarriesOnFromThere) {
  SoundServerDevice device("test", {FakeServer::open});
  Blocks blocks;
  Heard heard;
  device.setCaptureListener(&blocks);
  device.setRenderer(&heard);
  device.setStreamsWanted(StreamUser::kRecorder, true);
  ASSERT_TRUE(device.waitUntilRunning(2s));
  // Capture lags the clock: what was still on its way when the server died never arrives.
  server.cycle(10'000, 480, 8'520);
  server.cycle(10'480, 480, 9'000);
  server.kill();
  ASSERT_TRUE(eventually([&] { return device.notice() == DeviceNotice::kLost; }));
  EXPECT_FALSE(device.running());
  EXPECT_EQ(device.now(), 10'480);
  EXPECT_EQ(device.outputDelay(), SoundServerDevice::kDelayWhileStanding);
  std::this_thread::sleep_for(3 * SoundServerDevice::kRetryInterval);
  EXPECT_EQ(device.now(), 10'480) << "nothing is heard while the server is away";

  {
    std::lock_guard lock(server.mutex);
    server.up = true;
  }
  ASSERT_TRUE(device.waitUntilRunning(3s));
  EXPECT_EQ(device.notice(), DeviceNotice::kNone);
  EXPECT_EQ(server.liveOrigin(), 10'480)
      << "the new session's first frame is heard where we halted";
  // The new session captures from a little before the clock ran again: that part is dropped.
  server.cycle(10'480, 480, 10'200);
  server.cycle(10'960, 480, 10'680);
  device.setCaptureListener(nullptr);
  device.setRenderer(nullptr);

  std::lock_guard lock(blocks.mutex);
  ClockTime expected = 8'520;
  for (const Blocks::Block& block : blocks.blocks) {
    EXPECT_EQ(block.inputTime, expected) << "input times follow on, with neither gap nor overlap";
    expected = block.inputTime + block.frames;
  }
  EXPECT_EQ(expected, 10'680 + 480);
  // From the end of the last block before the loss up to the halt: silence.
  const auto silence = std::count_if(blocks.blocks.begin(), blocks.blocks.end(),
                                     [](const Blocks::Block& b) { return b.first == 0.0f; });
  EXPECT_GT(silence, 0);
  EXPECT_EQ(heard.last.load(), 10'960 + 960);
}

// A sink's monitor hands on what the sink has taken before it is heard, so its capture runs
// ahead of the clock. Halting where the clock stood would leave the next session's first frames
// overlapping what was already passed on, and they would be dropped: the first of a take.
TEST_F(SoundServerDeviceTest, CaptureAheadOfTheClockIsFollowedOnByTheNextSessionNotOverlapped) {
  SoundServerDevice device("test", {FakeServer::open});
  Blocks blocks;
  device.setCaptureListener(&blocks);
  device.setStreamsWanted(StreamUser::kRecorder, true);
  ASSERT_TRUE(device.waitUntilRunning(2s));
  server.cycle(5000, 480, 5480);
  device.setStreamsWanted(StreamUser::kRecorder, false);
  ASSERT_TRUE(eventually([&] { return !device.running(); }));
  EXPECT_EQ(device.now(), 5960) << "the clock halts where the capture passed on ends";
  EXPECT_EQ(device.outputDelay(), SoundServerDevice::kDelayWhileStanding);

  device.setStreamsWanted(StreamUser::kRecorder, true);
  ASSERT_TRUE(device.waitUntilRunning(2s));
  EXPECT_EQ(server.liveOrigin(), 5960);
  server.cycle(5960, 480, 5960);
  device.setCaptureListener(nullptr);
  std::lock_guard lock(blocks.mutex);
  ASSERT_FALSE(blocks.blocks.empty());
  EXPECT_EQ(blocks.blocks.back().inputTime, 5960);
  EXPECT_EQ(blocks.blocks.back().frames, 480) << "the next session's first block passes whole";
}

TEST_F(SoundServerDeviceTest, SaysWhenNoServerAnswersOrItCannotBeTrustedForAlignment) {
  {
    std::lock_guard lock(server.mutex);
    server.up = false;
    server.assured = false;
  }
  SoundServerDevice device("test", {FakeServer::open});
  EXPECT_EQ(device.notice(), DeviceNotice::kNone) << "an idle device has nothing to say";
  device.setStreamsWanted(StreamUser::kRecorder, true);
  ASSERT_TRUE(eventually([&] { return device.notice() == DeviceNotice::kNoServer; }));
  EXPECT_EQ(device.status(), "没有服务器");
  ASSERT_TRUE(eventually([&] { return server.opened >= 3; })) << "it keeps trying";
  {
    std::lock_guard lock(server.mutex);
    server.up = true;
  }
  ASSERT_TRUE(device.waitUntilRunning(3s));
  EXPECT_EQ(device.notice(), DeviceNotice::kAlignmentUnsure);
  EXPECT_EQ(device.status(), "Fake");
}

// Another server that answers but cannot play: like PipeWire's streams on a server with no
// devices, its attempt says the server was lost before it gives up.
struct ServerThatCannotPlay {
  static SessionResult open(const SessionContext& context) {
    ++asked;
    context.onLost();
    return {nullptr, "不能放音"};
  }
  static inline std::atomic<int> asked{0};
};

// A server that stops answering mid-run (SIGSTOP) leaves the clock line unfollowed past its last
// answer. Both time lines must halt there and carry on from there once it answers again, as
// after a loss, not jump ahead by the time it stood; meanwhile no other server takes its place.
TEST_F(SoundServerDeviceTest, AServerThatStopsAnsweringHaltsBothTimeLinesUntilItAnswersAgain) {
  ServerThatCannotPlay::asked = 0;
  SoundServerDevice device("test", {FakeServer::open, ServerThatCannotPlay::open});
  device.setStreamsWanted(StreamUser::kRecorder, true);
  ASSERT_TRUE(device.waitUntilRunning(2s));
  {
    std::lock_guard lock(server.mutex);
    // The last answer: the clock runs from 20'000 for 30 ms and is not followed past that.
    const std::int64_t now = PublishedClock::monotonicNs();
    server.live->context.clock->publish({.originNs = now,
                                         .atOrigin = 20'000,
                                         .slope = kRate / 1e9,
                                         .untilNs = now + 30'000'000});
    server.frozen = true;
  }
  ASSERT_TRUE(eventually([&] { return device.notice() == DeviceNotice::kNotAnswering; }));
  EXPECT_FALSE(device.running());
  const ClockTime halted = device.now();
  EXPECT_EQ(halted, 20'000 + 30 * kFramesPerMillisecond) << "halted where the line stopped";
  ASSERT_TRUE(eventually([&] { return server.opened >= 3; })) << "it keeps asking";
  EXPECT_EQ(device.notice(), DeviceNotice::kNotAnswering);
  EXPECT_EQ(ServerThatCannotPlay::asked, 0) << "no other server takes the frozen one's place";

  server.frozen = false;
  ASSERT_TRUE(device.waitUntilRunning(3s));
  EXPECT_EQ(device.notice(), DeviceNotice::kNone);
  EXPECT_EQ(server.liveOrigin(), halted) << "both carry on from where they halted";
}

TEST_F(SoundServerDeviceTest, AFailedAttemptOnOneServerNeverClosesTheSessionOnAnother) {
  ServerThatCannotPlay::asked = 0;
  SoundServerDevice device("test", {ServerThatCannotPlay::open, FakeServer::open});
  device.setStreamsWanted(StreamUser::kRecorder, true);
  ASSERT_TRUE(device.waitUntilRunning(2s));
  EXPECT_EQ(device.status(), "Fake");
  // A device that took the other attempt's word would close this session at once and reopen.
  EXPECT_FALSE(test_support::waitUntil(
      [&] { return server.opened > 1 || device.notice() == DeviceNotice::kLost; }, 1s))
      << "opened " << server.opened << " times";
  EXPECT_TRUE(device.running());
  EXPECT_EQ(device.notice(), DeviceNotice::kNone);
}

TEST_F(SoundServerDeviceTest, TheServerThatRanIsAskedFirstUntilItGoesAway) {
  ServerThatCannotPlay::asked = 0;
  SoundServerDevice device("test", {ServerThatCannotPlay::open, FakeServer::open});
  device.setStreamsWanted(StreamUser::kPlayer, true);
  ASSERT_TRUE(device.waitUntilRunning(2s));
  EXPECT_EQ(ServerThatCannotPlay::asked, 1);
  device.setStreamsWanted(StreamUser::kPlayer, false);
  ASSERT_TRUE(eventually([&] { return !device.running(); }));
  device.setStreamsWanted(StreamUser::kPlayer, true);
  ASSERT_TRUE(device.waitUntilRunning(2s));
  EXPECT_EQ(server.opened, 2);
  EXPECT_EQ(ServerThatCannotPlay::asked, 1) << "reopening asks only the server that ran";

  server.kill();
  ASSERT_TRUE(eventually([&] { return device.notice() == DeviceNotice::kLost; }));
  {
    std::lock_guard lock(server.mutex);
    server.up = true;
  }
  ASSERT_TRUE(device.waitUntilRunning(3s));
  EXPECT_GE(ServerThatCannotPlay::asked, 2) << "once it went away, every server is asked again";
}

// The UI discards on every pause, stop and seek; the server may die at that very moment. The
// discard waits for the session's loop lock, which the loop holds while it reports the loss: if
// the device held its own mutex across the discard, each would wait for the other for good.
TEST_F(SoundServerDeviceTest, DiscardsAsTheServerIsLostAgainAndAgainNeverHang) {
  SoundServerDevice device("test", {FakeServer::open});
  device.setStreamsWanted(StreamUser::kPlayer, true);
  ASSERT_TRUE(device.waitUntilRunning(2s));
  constexpr int kLosses = 50;
  std::atomic<bool> done{false};
  std::atomic<bool> uiDone{false};
  std::atomic<int> losses{0};
  std::thread ui([&] {
    while (!done) device.discardQueuedPlayback();
    uiDone = true;
  });
  std::thread loop([&] {
    for (int i = 0; i < kLosses; ++i) {
      const int opened = server.opened;
      server.kill();
      {
        std::lock_guard lock(server.mutex);
        server.up = true;
      }
      // Through the loss and back: closed, reopened and running again.
      if (!test_support::waitUntil([&] { return server.opened > opened && device.running(); },
                                   10s))
        break;
      ++losses;
    }
    done = true;
  });
  if (!test_support::waitUntil([&] { return done && uiDone; }, 60s)) {
    ADD_FAILURE() << "deadlocked after " << losses << " losses and " << server.discards
                  << " discards";
    std::_Exit(1);  // the two threads wait on each other: nothing can join them
  }
  ui.join();
  loop.join();
  EXPECT_EQ(losses, kLosses);
  EXPECT_GT(server.discards, 0) << "the discards reached the sessions";
}

}  // namespace
}  // namespace audio

// How quickly the player is heard on the real sound server: from setting an address (a local
// file) to its first frame reaching the null sink's monitor, and from setting a position while
// playing to that frame being heard. Times are on the device clock, from now() at the call to the
// capture time of the frame; the model's promise (outputDelay at the call) is shown beside.
// Run under scripts/with-test-server (PipeWire or PulseAudio); each result is labelled with the
// backend that ran.
//
// The render's own cost per block is measured too, without a server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_server_device.h"
#include "media/player/media_player.h"
#include "media/player/transport.h"
#include "tests/media/player/capture_log.h"
#include "tests/media/player/player_fixture.h"
#include "tests/support/temporary_folder.h"

namespace media {
namespace {

using audio::ClockTime;
using audio::Frames;

constexpr Frames kLength = 8 * audio::kRate;

// A player on the server with a capture log, and an accompaniment of recognisable frames.
struct OnServer {
  OnServer()
      : log(90 * audio::kRate),
        device(std::make_unique<audio::SoundServerDevice>("belmirra-player-bench")) {
    // The capture stream is the measuring instrument: it runs throughout, as while a take is
    // open, so the player's starts are measured on streams already running.
    device->setStreamsWanted(audio::StreamUser::kRecorder, true);
    if (!device->waitUntilRunning(std::chrono::seconds(10))) {
      error = "no sound server: " + device->status();
      device.reset();
      return;
    }
    backend = device->status();
    testing::writeSignatureWav(file, kLength, /*mono=*/true);
    player = std::make_unique<MediaPlayer>(*device);
    player->settings().setVolume(100);
    device->setCaptureListener(&log);
    // A program's device has long been running when the singer acts; so has this one.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ~OnServer() {
    if (device != nullptr) device->setCaptureListener(nullptr);
  }

  // Waits (real time) until signature frame `frame` is heard at or after `from`.
  std::optional<ClockTime> waitHeard(Frames frame, ClockTime from) const {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < giveUp) {
      if (auto heard = log.find(frame, from, 32)) return heard;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }

  test_support::TemporaryFolder dir{"belmirra-player-bench"};
  std::string file = (dir.path() / "accompaniment.wav").string();
  testing::CaptureLog log;
  std::unique_ptr<audio::SoundServerDevice> device;
  std::unique_ptr<MediaPlayer> player;
  std::string error;
  std::string backend;
};

double milliseconds(Frames frames) { return static_cast<double>(frames) * 1000.0 / audio::kRate; }

void BM_AddressToFirstFrameHeard(benchmark::State& state) {
  OnServer server;
  if (server.device == nullptr) return state.SkipWithError(server.error.c_str());
  state.SetLabel(server.backend);
  MediaPlayer& player = *server.player;
  player.settings().setAutoStart(true);
  double worst = 0.0;
  ClockTime lastHeard = 0;
  for (auto _ : state) {
    // What the last round played has died away before this one starts.
    player.setURL("");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const ClockTime at = server.device->now();
    if (at <= lastHeard) return state.SkipWithError("the clock stands still");
    player.setURL(server.file);
    const std::optional<ClockTime> heard = server.waitHeard(0, at);
    if (!heard) return state.SkipWithError("the first frame was never heard");
    lastHeard = *heard;
    const double ms = milliseconds(*heard - at);
    worst = std::max(worst, ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["worst_ms"] = worst;
  state.counters["outputDelay_ms"] = milliseconds(server.device->outputDelay());
}
BENCHMARK(BM_AddressToFirstFrameHeard)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

void BM_SetPositionToFrameHeard(benchmark::State& state) {
  OnServer server;
  if (server.device == nullptr) return state.SkipWithError(server.error.c_str());
  state.SetLabel(server.backend);
  MediaPlayer& player = *server.player;
  player.settings().setAutoStart(false);
  player.setURL(server.file);
  while (!player.audio()->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  player.controls().play();
  double worst = 0.0, worstModelError = 0.0;
  int round = 0;
  for (auto _ : state) {
    // Jump about between 1 and 6 seconds, on whole milliseconds.
    const double seconds = 1.0 + (round++ * 1733 % 5000) / 1000.0;
    const ClockTime at = server.device->now();
    const Frames delay = server.device->outputDelay();
    player.controls().setCurrentPosition(seconds);
    const Frames frame = player.positionFrames();
    const std::optional<ClockTime> heard = server.waitHeard(frame, at);
    if (!heard) return state.SkipWithError("the frame set was never heard");
    const double ms = milliseconds(*heard - at);
    worst = std::max(worst, ms);
    worstModelError = std::max(worstModelError, std::abs(ms - milliseconds(delay)));
    state.SetIterationTime(ms / 1000.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  state.counters["worst_ms"] = worst;
  // How far the instant heard strayed from the instant the position promised (now + outputDelay).
  state.counters["worst_vs_model_ms"] = worstModelError;
}
BENCHMARK(BM_SetPositionToFrameHeard)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// The audio thread's cost of one 10 ms block while playing at a volume other than unity.
void BM_RenderBlock(benchmark::State& state) {
  auto audio = std::make_shared<DecodedAudio>();
  testing::appendSignature(*audio, 0, kLength);
  audio->finish();
  Transport transport(0.5f);
  transport.setSource(audio);
  transport.run(0, 0);
  std::vector<float> out(2 * 480);
  ClockTime heardAt = 0;
  for (auto _ : state) {
    transport.render(out.data(), 480, heardAt);
    heardAt = (heardAt + 480) % (kLength - 480);  // round again from the start
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_RenderBlock);

}  // namespace
}  // namespace media

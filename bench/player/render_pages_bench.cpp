// The render's worst block when the decoded accompaniment's pages are not in memory: after a
// seek to a place not played yet, 2 s are played at the pace of a real device (a 1024-frame
// block every 21.3 ms, as PipeWire's default period asks), with the file's pages pushed out of
// memory (written back, then MADV_PAGEOUT, as memory pressure does) just after the seek and
// again half-way, or left in the page cache. Each iteration's time is its worst render; the
// counters give the worst and the median of the iterations' worsts, in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "media/player/decoded_audio.h"
#include "media/player/transport.h"
#include "tests/media/player/page_residency.h"
#include "tests/media/player/player_fixture.h"

namespace media {
namespace {

using audio::ClockTime;
using audio::Frames;

constexpr Frames kBlock = 1024;
constexpr int kBlocksPlayed = 94;  // 2 s
constexpr Frames kLength = 3 * 60 * audio::kRate;
constexpr std::size_t kFrameBytes = 2 * sizeof(std::int16_t);

// One three-minute accompaniment (some 35 MB of PCM) for every run.
const std::shared_ptr<DecodedAudio>& accompaniment() {
  static const std::shared_ptr<DecodedAudio> audio = [] {
    auto made = std::make_shared<DecodedAudio>();
    testing::appendSignature(*made, 0, kLength);
    made->finish();
    return made;
  }();
  return audio;
}

void pushOutAll(const DecodedAudio& audio) {
  testing::pushOut(audio.frame(0), static_cast<std::size_t>(audio.available()) * kFrameBytes);
}

void BM_WorstRenderAfterSeek(benchmark::State& state) {
  const bool pushedOut = state.range(0) != 0;
  const std::shared_ptr<DecodedAudio>& audio = accompaniment();
  Transport transport;
  transport.setSource(audio);
  std::vector<float> out(2 * kBlock);
  ClockTime heardAt = 0;
  Frames seekTo = 0;
  std::vector<double> worsts;
  for (auto _ : state) {
    // Every seek lands where the last iterations did not play.
    seekTo = (seekTo + 37 * audio::kRate + 4111) % (kLength - 3 * audio::kRate);
    transport.run(seekTo, heardAt);
    if (pushedOut) pushOutAll(*audio);
    double worst = 0.0;
    const auto period = std::chrono::nanoseconds(1'000'000'000LL * kBlock / audio::kRate);
    auto due = std::chrono::steady_clock::now();
    for (int block = 0; block < kBlocksPlayed; ++block) {
      std::this_thread::sleep_until(due);
      due += period;
      if (pushedOut && block == kBlocksPlayed / 2) pushOutAll(*audio);
      const auto start = std::chrono::steady_clock::now();
      transport.render(out.data(), kBlock, heardAt);
      const auto end = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(out.data());
      worst = std::max(worst, std::chrono::duration<double>(end - start).count());
      heardAt += kBlock;
    }
    state.SetIterationTime(worst);
    worsts.push_back(worst);
  }
  std::sort(worsts.begin(), worsts.end());
  state.counters["worst_ms"] = worsts.back() * 1e3;
  state.counters["median_worst_ms"] = worsts[worsts.size() / 2] * 1e3;
  state.SetLabel(pushedOut ? "pages pushed out" : "pages cached");
}
BENCHMARK(BM_WorstRenderAfterSeek)
    ->ArgName("pushed_out")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(12)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace media

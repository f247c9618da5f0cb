// The device on the sound server through its PulseAudio session: the cost of now() to a caller
// on another thread (the window reads it for every frame it draws), and the processor time that
// a session playing silence and capturing costs per minute, both streams running at their low
// latency.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <thread>

#include "audio/pulse_session.h"
#include "audio/sound_server_device.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A device with its PulseAudio session running, or null after telling the benchmark why not.
std::unique_ptr<audio::SoundServerDevice> runningDevice(benchmark::State& state) {
  auto device = std::make_unique<audio::SoundServerDevice>(
      "belmirra-bench", std::vector<audio::SessionOpener>{audio::openPulseSession});
  device->setStreamsWanted(audio::StreamUser::kRecorder, true);
  if (!device->waitUntilRunning(std::chrono::seconds(10))) {
    state.SkipWithError(device->status().c_str());
    return nullptr;
  }
  return device;
}

void BM_ClockReading(benchmark::State& state) {
  const auto device = runningDevice(state);
  if (!device) return;
  for (auto _ : state) benchmark::DoNotOptimize(device->now());
}
BENCHMARK(BM_ClockReading);

void BM_RunningDeviceCpuPerMinute(benchmark::State& state) {
  const auto device = runningDevice(state);
  if (!device) return;
  constexpr auto kSpan = std::chrono::seconds(10);
  for (auto _ : state) {
    const double before = cpuSeconds();
    std::this_thread::sleep_for(kSpan);
    state.counters["cpu_s_per_min"] = (cpuSeconds() - before) * 60.0 / 10.0;
  }
}
BENCHMARK(BM_RunningDeviceCpuPerMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

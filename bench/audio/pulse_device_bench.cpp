// The PulseAudio device on the sound server: the cost of now() to a caller on another thread
// (the window reads it for every frame it draws), and the processor time that a device
// playing silence and capturing costs per minute, both streams running at their low latency.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "audio/pulse_device.h"

namespace {

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_ClockReading(benchmark::State& state) {
  audio::PulseDeviceResult opened = audio::openPulseDevice("belmirra-bench");
  if (!opened.device) {
    state.SkipWithError(opened.error.c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(opened.device->now());
}
BENCHMARK(BM_ClockReading);

void BM_RunningDeviceCpuPerMinute(benchmark::State& state) {
  audio::PulseDeviceResult opened = audio::openPulseDevice("belmirra-bench");
  if (!opened.device) {
    state.SkipWithError(opened.error.c_str());
    return;
  }
  constexpr auto kSpan = std::chrono::seconds(10);
  for (auto _ : state) {
    const double before = cpuSeconds();
    std::this_thread::sleep_for(kSpan);
    state.counters["cpu_s_per_min"] = (cpuSeconds() - before) * 60.0 / 10.0;
  }
}
BENCHMARK(BM_RunningDeviceCpuPerMinute)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

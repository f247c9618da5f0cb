// Costs of the voice recorder: placing captured audio (whole frames, and resampled against a
// drifting input), memory held against the take's raw size, and saving.
//
// Besides the Google Benchmark cases, two plain modes serve the comparison script:
//   --record-seconds=N --record-file=F   records N s from the sound server and saves to F
//   --save-minutes=N --save-file=F       saves an N-minute take to F, printing the seconds taken;
//                                        the take lives in a file beside F as the program keeps
//                                        it (written back to the disk first, as it would be
//                                        after recording), or with --take-in=memory in memory
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_server_device.h"
#include "media/recorder/take.h"
#include "media/recorder/take_file.h"
#include "media/recorder/take_saver.h"
#include "media/recorder/take_writer.h"
#include "media/recorder/wave_recorder.h"

namespace {

using audio::Frames;
constexpr Frames kBlock = 480;
constexpr Frames kMinute = 60 * audio::kRate;

std::vector<float> voice(Frames frames) {
  std::vector<float> samples(static_cast<std::size_t>(frames));
  for (Frames i = 0; i < frames; ++i) {
    samples[i] = 0.5f * static_cast<float>(std::sin(0.0123 * static_cast<double>(i)));
  }
  return samples;
}

// A minute of capture blocks placed into an open pass; the input runs `ppm` off.
void placeMinutes(benchmark::State& state, double ppm) {
  media::Take take;
  media::TakeWriter writer(take);
  writer.beginPass(0, 0);
  const std::vector<float> block = voice(kBlock);
  const double period = 1.0 / (1.0 + ppm * 1e-6);
  Frames captured = 0;
  for (auto _ : state) {
    for (Frames done = 0; done < kMinute; done += kBlock, captured += kBlock) {
      writer.place(block.data(), kBlock, std::llround(static_cast<double>(captured) * period));
    }
    if (take.size() > 30 * kMinute) {
      state.PauseTiming();
      take.clear();
      writer.dropPasses();
      writer.beginPass(0, std::llround(static_cast<double>(captured) * period));
      state.ResumeTiming();
    }
  }
  state.counters["resampling"] = writer.resampling() ? 1 : 0;
  state.SetLabel("per minute of recording");
}

void BM_PlaceMinuteSameClock(benchmark::State& state) { placeMinutes(state, 0.0); }
void BM_PlaceMinuteDrifting200ppm(benchmark::State& state) { placeMinutes(state, 200.0); }
BENCHMARK(BM_PlaceMinuteSameClock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlaceMinuteDrifting200ppm)->Unit(benchmark::kMillisecond);

// Memory the take holds per minute of audio against its raw 16-bit size; 1.0 is the floor.
void BM_TakeMemoryPerRawSize(benchmark::State& state) {
  const Frames frames = state.range(0) * kMinute;
  const std::vector<std::int16_t> block(kBlock, 1);
  double ratio = 0.0;
  for (auto _ : state) {
    media::Take take;
    for (Frames at = 0; at < frames; at += kBlock) take.write(at, block);
    ratio = static_cast<double>(take.bytesHeld()) / static_cast<double>(frames * 2);
    benchmark::DoNotOptimize(take);
  }
  state.counters["held_per_raw"] = ratio;
  state.SetLabel(std::to_string(state.range(0)) + " min");
}
BENCHMARK(BM_TakeMemoryPerRawSize)->Arg(1)->Arg(10)->Arg(60)->Unit(benchmark::kMillisecond);

// An N-minute take; in `file` when one is given, as the recorder keeps a take on disk.
media::Take takeOfMinutes(double minutes, std::shared_ptr<media::TakeFile> file = nullptr) {
  media::Take take;
  if (file) take.useFile(std::move(file));
  const auto frames = static_cast<Frames>(minutes * kMinute);
  std::vector<std::int16_t> block(media::Take::kChunkFrames);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i * 31);
  for (Frames at = 0; at < frames; at += media::Take::kChunkFrames) {
    block.resize(
        static_cast<std::size_t>(std::min<Frames>(media::Take::kChunkFrames, frames - at)));
    take.write(at, block);
  }
  return take;
}

void BM_SaveTenMinutes(benchmark::State& state) {
  const media::Take take = takeOfMinutes(10);
  const std::string file = "/var/tmp/belmirra-bench-save.wav";
  for (auto _ : state) {
    const media::SaveResult result = media::saveTake(take, file);
    if (!result.ok) state.SkipWithError(result.error.c_str());
  }
  std::remove(file.c_str());
  state.SetBytesProcessed(state.iterations() * take.size() * 2);
}
BENCHMARK(BM_SaveTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

// Records from the default source for `seconds`, as a singer would, and saves.
int recordSession(double seconds, const std::string& file) {
  audio::SoundServerDevice device("belmirra-recorder-bench");
  media::WaveRecorder recorder(device);
  recorder.setDeviceType("WaveAudio");
  recorder.setFileName(file);
  recorder.setCommand("Open");
  if (!device.waitUntilRunning(std::chrono::seconds(10))) {
    std::fprintf(stderr, "%s\n", device.status().c_str());
    return 1;
  }
  recorder.setCommand("Record");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  recorder.setCommand("Stop");
  recorder.setCommand("save");
  if (!recorder.saveError().empty()) {
    std::fprintf(stderr, "%s\n", recorder.saveError().c_str());
    return 1;
  }
  std::printf("recorded %.1f s, %llu blocks dropped\n", recorder.Position() / 1000.0,
              static_cast<unsigned long long>(recorder.droppedBlocks()));
  return 0;
}

int saveSession(double minutes, const std::string& file, bool inFile) {
  std::shared_ptr<media::TakeFile> takeFile;
  if (inFile) {
    const std::string path = file + ".kept-take.wav";
    std::remove(path.c_str());
    int error = 0;
    takeFile = media::TakeFile::create(path, error);
    if (!takeFile) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(error));
      return 1;
    }
    // Only its lock keeps it: gone with the process, as a take saved and closed is.
    takeFile->remove();
  }
  const media::Take take = takeOfMinutes(minutes, takeFile);
  // After recording, the kept take's pages have been written back: the save finds them clean.
  if (takeFile && takeFile->syncToDisk() != 0) {
    std::perror("fdatasync");
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const media::SaveResult result = media::saveTake(take, file);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!result.ok) {
    std::fprintf(stderr, "%s\n", result.error.c_str());
    return 1;
  }
  std::printf("%.4f\n", took.count());
  return 0;
}

const char* option(int argc, char** argv, const char* name) {
  const std::size_t length = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
      return argv[i] + length + 1;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* seconds = option(argc, argv, "--record-seconds")) {
    const char* file = option(argc, argv, "--record-file");
    return recordSession(std::atof(seconds), file ? file : "/var/tmp/belmirra-bench-record.wav");
  }
  if (const char* minutes = option(argc, argv, "--save-minutes")) {
    const char* file = option(argc, argv, "--save-file");
    const char* takeIn = option(argc, argv, "--take-in");
    return saveSession(std::atof(minutes), file ? file : "/var/tmp/belmirra-bench-save.wav",
                       takeIn == nullptr || std::strcmp(takeIn, "memory") != 0);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// How fast the Decoder turns a few minutes of MP3 into the accompaniment's PCM, and how much
// memory that PCM holds per minute against its raw size. decode_vs_ffmpeg.sh sets these beside
// FFmpeg's own command line on the same file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media/player/decoder.h"

namespace {

constexpr int kMinutes = 3;

// The MP3 named by BELMIRRA_BENCH_MP3, or one made here: a chord, stereo, 44.1 kHz, 192 kbit/s.
const std::string& mp3File() {
  static const std::string file = [] {
    if (const char* given = std::getenv("BELMIRRA_BENCH_MP3")) return std::string(given);
    const std::string made = (std::filesystem::temp_directory_path() /
                              ("decode-bench-" + std::to_string(getpid()) + ".mp3"))
                                 .string();
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i "
        "'aevalsrc=0.3*sin(2*PI*220*t)+0.2*sin(2*PI*277*t)|0.3*sin(2*PI*330*t)+0.1*random(0):"
        "s=44100:d=" +
        std::to_string(kMinutes * 60) + "' -c:a libmp3lame -b:a 192k " + made;
    if (std::system(command.c_str()) != 0) std::abort();
    std::atexit([] { std::filesystem::remove(mp3File()); });
    return made;
  }();
  return file;
}

std::shared_ptr<media::DecodedAudio> decodeWhole() {
  auto audio = std::make_shared<media::DecodedAudio>();
  media::Decoder decoder(mp3File(), audio);
  while (!audio->finished()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  return audio;
}

void BM_DecodeMp3(benchmark::State& state) {
  mp3File();
  audio::Frames frames = 0;
  for (auto _ : state) frames = decodeWhole()->available();
  const double seconds = static_cast<double>(frames) / audio::kRate;
  state.counters["audio_s"] = seconds;
  // Seconds of accompaniment decoded per second of wall time.
  state.counters["x_realtime"] =
      benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeMp3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Memory a decoded accompaniment holds, per minute of audio: anonymous (what the system can
// only keep or swap) and in its temporary file's mapping (what the system can page out).
long statusKiB(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long value = -1;
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0 && line[length] == ':')
      value = std::atol(line + length + 1);
  }
  std::fclose(status);
  return value;
}

void BM_DecodedMemoryPerMinute(benchmark::State& state) {
  mp3File();
  double anonymous = 0;
  double mapped = 0;
  for (auto _ : state) {
    const long anonymousBefore = statusKiB("RssAnon");
    const long mappedBefore = statusKiB("RssFile") + statusKiB("RssShmem");
    const auto audio = decodeWhole();
    // Read it all, a block at a time, as playing it to the end does.
    std::vector<std::int16_t> block(2 * 4096);
    for (audio::Frames at = 0; at < audio->available(); at += 4096)
      audio->read(at, std::min<audio::Frames>(4096, audio->available() - at), block.data());
    const double minutes = static_cast<double>(audio->available()) / (audio::kRate * 60.0);
    anonymous = static_cast<double>(statusKiB("RssAnon") - anonymousBefore) * 1024 / minutes;
    mapped = static_cast<double>(statusKiB("RssFile") + statusKiB("RssShmem") - mappedBefore) *
             1024 / minutes;
  }
  const double rawPerMinute = audio::kRate * 60.0 * audio::kPlaybackChannels * sizeof(std::int16_t);
  state.counters["anon_MiB_per_min"] = anonymous / (1024.0 * 1024.0);
  state.counters["mapped_MiB_per_min"] = mapped / (1024.0 * 1024.0);
  state.counters["raw_MiB_per_min"] = rawPerMinute / (1024.0 * 1024.0);
  state.counters["anon_over_raw"] = anonymous / rawPerMinute;
}
BENCHMARK(BM_DecodedMemoryPerMinute)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// The player's other benchmarks share this program and may bring their own main(); this one
// steps aside then.
__attribute__((weak)) int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

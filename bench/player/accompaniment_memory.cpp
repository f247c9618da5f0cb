// The player's memory with a long accompaniment: decodes FILE as the player does, then plays
// MINUTES of it from the start, SPEED times faster than a real device (1024-frame blocks), with
// a seek back and forth every so often as a singer rehearsing does. It prints the process's
// VmRSS, RssFile and RssAnon (MiB) once decoded and every five minutes played, and at the end
// VmHWM, the most it ever held. No sound server: the render is called as the audio thread would.
//
//   accompaniment_memory FILE MINUTES SPEED
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/process_status.h"
#include "media/player/decoded_audio.h"
#include "media/player/decoder.h"
#include "media/player/transport.h"

namespace {

using audio::ClockTime;
using audio::Frames;

using bench::statusMiB;

void print(const char* when, double minutes) {
  std::printf("%-9s %6.1f min  VmRSS %8.1f  RssFile %8.1f  RssAnon %8.1f  MiB\n", when, minutes,
              statusMiB("VmRSS"), statusMiB("RssFile"), statusMiB("RssAnon"));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FILE MINUTES SPEED\n", argv[0]);
    return 2;
  }
  const double minutes = std::stod(argv[2]);
  const double speed = std::stod(argv[3]);
  constexpr Frames kBlock = 1024;

  auto audio = std::make_shared<media::DecodedAudio>();
  media::Transport transport;
  transport.setSource(audio);
  print("start", 0.0);
  {
    media::Decoder decoder(argv[1], audio);
    double shown = 0.0;
    while (!audio->finished()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const double decoded = static_cast<double>(audio->available()) / audio::kRate / 60.0;
      if (decoded >= shown + 30.0) {
        shown = decoded;
        print("decoding", decoded);
      }
    }
  }
  const Frames length = audio->available();
  print("decoded", static_cast<double>(length) / audio::kRate / 60.0);
  if (!audio->error().empty()) std::printf("error: %s\n", audio->error().c_str());

  std::vector<float> out(2 * kBlock);
  ClockTime heardAt = 0;
  transport.run(0, heardAt);
  const Frames toPlay = std::min<Frames>(length, static_cast<Frames>(minutes * 60 * audio::kRate));
  const auto period =
      std::chrono::nanoseconds(static_cast<long long>(1e9 * kBlock / audio::kRate / speed));
  auto due = std::chrono::steady_clock::now();
  Frames played = 0;
  Frames nextShown = 5 * 60 * audio::kRate;
  Frames nextSeek = 47 * audio::kRate;
  Frames position = 0;
  while (played < toPlay) {
    std::this_thread::sleep_until(due);
    due += period;
    transport.render(out.data(), kBlock, heardAt);
    heardAt += kBlock;
    played += kBlock;
    position += kBlock;
    if (played >= nextSeek) {
      // Ten seconds back, as to sing a line again.
      nextSeek += 47 * audio::kRate;
      position = std::max<Frames>(0, position - 10 * audio::kRate);
      transport.run(position, heardAt);
    }
    if (played >= nextShown) {
      nextShown += 5 * 60 * audio::kRate;
      print("played", static_cast<double>(played) / audio::kRate / 60.0);
    }
  }
  print("played", static_cast<double>(played) / audio::kRate / 60.0);
  std::printf("VmHWM %.1f MiB (the most held at any point)\n", statusMiB("VmHWM"));
  return 0;
}

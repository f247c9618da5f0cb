// Decodes one file with the player's Decoder into the accompaniment's PCM and exits: the whole
// process that decode_vs_ffmpeg.sh times beside `ffmpeg -i F -f null -`. Prints the frames
// decoded, the page faults taken and the anonymous memory held at the end.
//
//   decode_file FILE
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "media/player/decoder.h"

namespace {

// The process's anonymous resident memory, in KiB, from /proc.
long rssAnonKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  auto audio = std::make_shared<media::DecodedAudio>();
  {
    media::Decoder decoder(argv[1], audio);
    while (!audio->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("frames %lld minor_faults %ld major_faults %ld rss_anon_kib %ld\n",
              static_cast<long long>(audio->available()), usage.ru_minflt, usage.ru_majflt,
              rssAnonKiB());
  if (!audio->error().empty()) {
    std::fprintf(stderr, "%s\n", audio->error().c_str());
    return 1;
  }
  return 0;
}

/*
 * Computes test audio from frame number and channel alone, so appended PCM and the written WAV
 * file agree sample for sample. The pipe side holds its source in memory and lets one writer
 * thread at a time send the next stretch; joining that thread before sent_ or fd_ changes is what
 * makes a lock unnecessary.
 */
#include "tests/media/player/player_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "tests/support/wav_file.h"

namespace media::testing {

using audio::Frames;

std::int16_t signature(Frames frame, int channel) {
  // splitmix64's mixing: no two stretches of frames look alike, even with a tolerance (a plain
  // multiplicative hash would repeat itself shifted by a constant).
  std::uint64_t z = static_cast<std::uint64_t>(frame * 2 + channel) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  const auto value = static_cast<std::int16_t>(z >> 48);
  // Only 0 is replaced, so 0 and 1 both come out as 1.
  return value == 0 ? std::int16_t{1} : value;
}

void appendSignature(DecodedAudio& audio, Frames from, Frames to) {
  std::vector<std::int16_t> frames;
  for (Frames f = from; f < to; ++f) {
    frames.push_back(signature(f, 0));
    frames.push_back(signature(f, 1));
  }
  // The count is in frames, half the number of samples in the vector.
  audio.append(frames.data(), to - from);
}

PipeFeeder::PipeFeeder(const std::filesystem::path& pipe, const std::filesystem::path& source) {
  std::ifstream in(source, std::ios::binary);
  bytes_.assign(std::istreambuf_iterator<char>(in), {});
  if (mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + pipe.string());
  // Read and write: Linux opens a pipe so without waiting for a reader.
  fd_ = ::open(pipe.c_str(), O_RDWR);
  if (fd_ < 0) throw std::runtime_error("open " + pipe.string());
}

PipeFeeder::~PipeFeeder() { close(); }

// `end` is an offset from the start of the source, not a length: feed(100) and then feed(300)
// sends bytes 100 to 299 the second time. A second call blocks until the earlier stretch is
// written, which keeps the bytes in order.
void PipeFeeder::feed(std::size_t end) {
  if (writer_.joinable()) writer_.join();
  const std::size_t from = sent_;
  sent_ = std::min(end, bytes_.size());
  writer_ = std::thread([this, from, to = sent_] {
    for (std::size_t done = from; done < to;) {
      const ssize_t n = ::write(fd_, bytes_.data() + done, to - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  });
}

void PipeFeeder::close() {
  // A full pipe holds the writer, so this waits for the reader to make room.
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void writeSignatureWav(const std::filesystem::path& file, Frames frames, bool mono) {
  std::vector<std::int16_t> samples;
  samples.reserve(static_cast<std::size_t>(frames) * 2);
  for (Frames f = 0; f < frames; ++f) {
    samples.push_back(signature(f, 0));
    samples.push_back(signature(f, mono ? 0 : 1));
  }
  if (!test_support::writeWav(file.string(), samples, 2))
    throw std::runtime_error("writing " + file.string());
}

}  // namespace media::testing

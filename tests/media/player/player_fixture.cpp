#include "tests/media/player/player_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace media::test {

using audio::Frames;

std::int16_t signature(Frames frame, int channel) {
  // splitmix64's mixing: no two stretches of frames look alike, even with a tolerance (a plain
  // multiplicative hash would repeat itself shifted by a constant).
  std::uint64_t z = static_cast<std::uint64_t>(frame * 2 + channel) + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z ^= z >> 31;
  const auto value = static_cast<std::int16_t>(z >> 48);
  return value == 0 ? std::int16_t{1} : value;
}

void appendSignature(DecodedAudio& audio, Frames from, Frames to) {
  std::vector<std::int16_t> frames;
  for (Frames f = from; f < to; ++f) {
    frames.push_back(signature(f, 0));
    frames.push_back(signature(f, 1));
  }
  audio.append(frames.data(), to - from);
}

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "belmirra-player-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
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
  if (writer_.joinable()) writer_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {
void put32(std::ofstream& out, std::uint32_t v) {
  const char bytes[] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
  out.write(bytes, 4);
}
void put16(std::ofstream& out, std::uint16_t v) {
  const char bytes[] = {char(v), char(v >> 8)};
  out.write(bytes, 2);
}
}  // namespace

void writeSignatureWav(const std::filesystem::path& file, Frames frames, bool mono) {
  std::ofstream out(file, std::ios::binary);
  const auto dataBytes = static_cast<std::uint32_t>(frames * 4);
  out.write("RIFF", 4);
  put32(out, 36 + dataBytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);  // PCM
  put16(out, 2);
  put32(out, 48000);
  put32(out, 48000 * 4);
  put16(out, 4);
  put16(out, 16);
  out.write("data", 4);
  put32(out, dataBytes);
  for (Frames f = 0; f < frames; ++f) {
    put16(out, static_cast<std::uint16_t>(signature(f, 0)));
    put16(out, static_cast<std::uint16_t>(signature(f, mono ? 0 : 1)));
  }
  if (!out) throw std::runtime_error("writing " + file.string());
}

}  // namespace media::test

/*
 * Makes test audio by running the ffmpeg command line through the shell, and gathers PCM in one
 * layout, interleaved 16-bit samples, from ffmpeg or from a DecodedAudio. Tests can thus compare
 * the two vectors directly. The ffmpeg program must be on the PATH.
 */
#include "tests/media/player_decoding/media_fixture.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/wait_until.h"

namespace media::testing {

namespace {
// Single quotes keep the shell from reading anything inside. A quote in the text closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

bool runCommand(const std::string& command) {
  const int status = std::system(command.c_str());
  // A shell that could not be started or was ended by a signal counts as failure too.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::filesystem::path makeMedia(const std::filesystem::path& file, int channels, int rate,
                                double seconds, const std::string& encoding) {
  // A different pitch and level on every channel, so a swapped or dropped channel shows.
  static constexpr std::array kTones = {"0.5*sin(2*PI*440*t)",  "0.4*sin(2*PI*554*t)",
                                        "0.3*sin(2*PI*659*t)",  "0.2*sin(2*PI*110*t)",
                                        "0.25*sin(2*PI*880*t)", "0.35*sin(2*PI*330*t)"};
  std::string expression;
  // `channels` must not exceed the six tones. The bar separates channels in aevalsrc, so two
  // channels give "0.5*sin(2*PI*440*t)|0.4*sin(2*PI*554*t)".
  for (int c = 0; c < channels; ++c) expression += (c > 0 ? "|" : "") + std::string(kTones[c]);
  std::ostringstream command;
  // `encoding` goes in unquoted so that the shell splits it into separate options.
  command << "ffmpeg -nostdin -v error -y -f lavfi -i "
          << quoted("aevalsrc=" + expression + ":s=" + std::to_string(rate) +
                    ":d=" + std::to_string(seconds))
          << " " << encoding << " " << quoted(file.string());
  if (!runCommand(command.str())) throw std::runtime_error("ffmpeg failed: " + command.str());
  return file;
}

std::vector<std::int16_t> referencePcm(const std::string& address) {
  const std::string command =
      "ffmpeg -nostdin -v error -i " + quoted(address) + " -f s16le -ar 48000 -ac 2 -";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::vector<std::int16_t> pcm;
  std::array<std::int16_t, 8192> block;
  std::size_t n;
  // fread counts whole samples here, not bytes, and the last block may be partly filled, so only n
  // samples are copied.
  while ((n = std::fread(block.data(), sizeof(std::int16_t), block.size(), pipe)) > 0)
    pcm.insert(pcm.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
  pclose(pipe);
  return pcm;
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::int16_t> slice(const std::vector<std::int16_t>& pcm, audio::Frames from,
                                audio::Frames count) {
  // Frames become samples by the channel count: in stereo, frame 100 starts at sample 200. The
  // range must lie within `pcm`.
  const auto begin = pcm.begin() + from * audio::kPlaybackChannels;
  return {begin, begin + count * audio::kPlaybackChannels};
}

std::vector<std::int16_t> contents(const DecodedAudio& audio) {
  // Call this once the audio has stopped growing, as after waitFinished(): the buffer is sized by
  // one reading of available() and filled by another.
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(audio.available()) *
                                audio::kPlaybackChannels);
  audio.read(0, audio.available(), pcm.data());
  return pcm;
}

bool waitFinished(const DecodedAudio& audio, std::chrono::milliseconds limit) {
  // Finished does not mean decoded: a file that can't be opened finishes too, with its reason in
  // error().
  return test_support::waitUntil([&] { return audio.finished(); }, limit);
}

}  // namespace media::testing

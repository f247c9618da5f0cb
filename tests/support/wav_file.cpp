/*
 * Moves 16-bit samples between vectors and WAV files through libsndfile, and computes the mono mix
 * that a stereo signal should become.
 */
#include "tests/support/wav_file.h"

#include <cmath>

namespace test_support {

bool writeWav(const std::string& path, const std::vector<std::int16_t>& samples, int channels) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  // Only whole frames are written: five samples in two channels make two frames, and the fifth is
  // left out.
  const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
  const bool written = sf_writef_short(file, samples.data(), frames) == frames;
  // Closing comes first in the condition, so the file is closed even after a short write.
  return sf_close(file) == 0 && written;
}

WavContents readWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  WavContents contents;
  if (file == nullptr) {
    // With no file handle to ask, libsndfile reports the error of the last failed open.
    contents.error = sf_strerror(nullptr);
    return contents;
  }
  contents.opened = true;
  contents.channels = info.channels;
  contents.rate = info.samplerate;
  contents.format = info.format;
  contents.frames = info.frames;
  contents.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  // Cut to what was really read, so a file shorter than its header says leaves no made-up zeros at
  // the end.
  contents.samples.resize(static_cast<std::size_t>(
      sf_readf_short(file, contents.samples.data(), info.frames) * info.channels));
  sf_close(file);
  return contents;
}

std::vector<std::int16_t> mixedToMono(const std::vector<std::int16_t>& stereo) {
  std::vector<std::int16_t> mono(stereo.size() / 2);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    // The sum is an int, so two full-scale samples do not overflow. Under the default rounding
    // mode 2 and 3 give 2.5 and become 2, while 3 and 4 give 3.5 and become 4.
    mono[i] = static_cast<std::int16_t>(std::lrint((stereo[2 * i] + stereo[2 * i + 1]) / 2.0));
  }
  return mono;
}

}  // namespace test_support

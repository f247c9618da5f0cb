// Small WAV helpers for the flow tests: write an accompaniment, read a saved take back.
#pragma once

#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

// Writes interleaved 16-bit frames as a WAV file at 48 kHz; false if it could not.
inline bool writeWav(const std::string& path, const std::vector<std::int16_t>& samples,
                     int channels) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return false;
  const sf_count_t frames = static_cast<sf_count_t>(samples.size()) / channels;
  const bool written = sf_writef_short(file, samples.data(), frames) == frames;
  return sf_close(file) == 0 && written;
}

struct WavContents {
  int channels = 0;
  int rate = 0;
  std::vector<std::int16_t> samples;  // interleaved
};

// Reads a WAV file back as 16-bit samples; empty channels when it could not be opened.
inline WavContents readWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) return {};
  WavContents contents{info.channels, info.samplerate, {}};
  contents.samples.resize(static_cast<size_t>(info.frames * info.channels));
  contents.samples.resize(static_cast<size_t>(
      sf_readf_short(file, contents.samples.data(), info.frames) * info.channels));
  sf_close(file);
  return contents;
}

// Stereo as the microphone hears it through a loopback, then as the recorder stores it:
// (L + R) / 2, rounded to the nearest (halves to even).
inline std::vector<std::int16_t> mixedToMono(const std::vector<std::int16_t>& stereo) {
  std::vector<std::int16_t> mono(stereo.size() / 2);
  for (size_t i = 0; i < mono.size(); ++i) {
    mono[i] = static_cast<std::int16_t>(std::lrint((stereo[2 * i] + stereo[2 * i + 1]) / 2.0));
  }
  return mono;
}

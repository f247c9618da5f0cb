// WAV files for the tests, through libsndfile: write an accompaniment, read a saved take back.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// Writes interleaved 16-bit frames as a WAV file at 48 kHz; false if it could not.
bool writeWav(const std::string& path, const std::vector<std::int16_t>& samples, int channels);

struct WavContents {
  bool opened = false;  // false: libsndfile could not read it (see `error`), the rest is empty
  std::string error;
  int channels = 0;
  int rate = 0;
  int format = 0;                     // libsndfile's SF_FORMAT_* bits
  sf_count_t frames = 0;              // as the header says
  std::vector<std::int16_t> samples;  // interleaved, as many as could be read
};

// Reads a WAV (or RF64) file back as 16-bit samples.
WavContents readWav(const std::string& path);

// Stereo as the microphone hears it through a loopback, then as the recorder stores it:
// (L + R) / 2, rounded to the nearest (halves to even).
std::vector<std::int16_t> mixedToMono(const std::vector<std::int16_t>& stereo);

}  // namespace test_support

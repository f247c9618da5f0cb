// Helpers shared by the player's tests: an accompaniment whose every frame can be recognised,
// as decoded PCM or as a WAV file, and a pipe that hands a file to the decoder bit by bit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "audio/frames.h"
#include "media/player/decoded_audio.h"

namespace media::testing {

// The sample of a frame on a channel: scattered values, never 0, so a heard sample tells which
// frame it came from and silence is never mistaken for audio.
std::int16_t signature(audio::Frames frame, int channel);
// The same as the engine hears it.
inline float heardSignature(audio::Frames frame, int channel) {
  return static_cast<float>(signature(frame, channel)) / 32768.0f;
}

// Appends frames [from, to) of the signature.
void appendSignature(DecodedAudio& audio, audio::Frames from, audio::Frames to);

// A named pipe that the test fills from a file bit by bit, so the decoder reading it gets only
// as far as the test lets it. Its write end is open from the start: opening it never blocks.
class PipeFeeder {
 public:
  PipeFeeder(const std::filesystem::path& pipe, const std::filesystem::path& source);
  ~PipeFeeder();
  // Sends the source's bytes up to `end` (all of them by default), on a thread of its own, as
  // the reader takes them.
  void feed(std::size_t end = SIZE_MAX);
  // Waits until everything fed is in the pipe, and closes it: the reader sees the end.
  void close();

 private:
  std::vector<char> bytes_;
  std::size_t sent_ = 0;
  int fd_ = -1;
  std::thread writer_;
};

// Writes `frames` frames of the signature as a 48 kHz stereo 16-bit WAV file. With `mono`
// both channels carry channel 0, which survives a mix to mono unchanged.
void writeSignatureWav(const std::filesystem::path& file, audio::Frames frames, bool mono = false);

}  // namespace media::testing

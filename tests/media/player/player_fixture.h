// Helpers shared by the player's tests: an accompaniment whose every frame can be recognised,
// as decoded PCM or as a WAV file made in a temporary folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "audio/frames.h"
#include "media/player/decoded_audio.h"

namespace media::test {

// The sample of a frame on a channel: scattered values, never 0, so a heard sample tells which
// frame it came from and silence is never mistaken for audio.
std::int16_t signature(audio::Frames frame, int channel);
// The same as the engine hears it.
inline float heardSignature(audio::Frames frame, int channel) {
  return static_cast<float>(signature(frame, channel)) / 32768.0f;
}

// Appends frames [from, to) of the signature.
void appendSignature(DecodedAudio& audio, audio::Frames from, audio::Frames to);

// A temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `frames` frames of the signature as a 48 kHz stereo 16-bit WAV file. With `mono`
// both channels carry channel 0, which survives a mix to mono unchanged.
void writeSignatureWav(const std::filesystem::path& file, audio::Frames frames, bool mono = false);

}  // namespace media::test

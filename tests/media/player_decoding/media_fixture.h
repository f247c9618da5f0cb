// Small media files made with the ffmpeg command line, what that command line decodes them to,
// and waiting for a Decoder to finish.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/frames.h"
#include "media/player/decoded_audio.h"

namespace media::testing {

// `seconds` of a distinct tone on each of `channels` channels (1 to 6) at `rate`, encoded by
// `ffmpeg … <encoding> <file>`, e.g. encoding "-c:a libmp3lame -b:a 128k".
std::filesystem::path makeMedia(const std::filesystem::path& file, int channels, int rate,
                                double seconds, const std::string& encoding);

// Runs a shell command; true if it exited with 0.
bool runCommand(const std::string& command);

// What `ffmpeg -i <address> -f s16le -ar 48000 -ac 2 -` gives: interleaved stereo 16-bit.
std::vector<std::int16_t> referencePcm(const std::string& address);

std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& bytes);

// The frames [from, from + count) of interleaved stereo PCM.
std::vector<std::int16_t> slice(const std::vector<std::int16_t>& pcm, audio::Frames from,
                                audio::Frames count);
// All frames the DecodedAudio holds.
std::vector<std::int16_t> contents(const DecodedAudio& audio);
inline audio::Frames frameCount(const std::vector<std::int16_t>& pcm) {
  return static_cast<audio::Frames>(pcm.size()) / audio::kPlaybackChannels;
}

// Waits until the DecodedAudio is finished, or `limit` has passed; returns finished().
bool waitFinished(const DecodedAudio& audio, std::chrono::milliseconds limit);

}  // namespace media::testing

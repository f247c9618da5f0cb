// Decodes one accompaniment (a path or a network address) with FFmpeg into a DecodedAudio, on a
// thread of its own (which converts and stores on a second one), from the start to the end:
// stereo 16-bit at the engine rate.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "media/player/decoded_audio.h"

namespace media {

struct DecoderOptions {
  // How long the network, or a local file that delivers as a stream does (a FIFO), may stay
  // silent (connect, read, or no progress at all) before giving up.
  std::chrono::milliseconds networkTimeout{10000};
};

// Decodes one address into a DecodedAudio on a thread of its own, from the start to the end.
// Progress, the end and failures are reported through the DecodedAudio: available(),
// finished(), error() (a Chinese message for the player's face) and truncated().
class Decoder {
 public:
  // How long the destructor waits for the decoding thread to see its cancellation and end.
  // Cancellation reaches every blocking FFmpeg call within about 100 ms (its sockets poll the
  // interrupt callback that often); a thread still running after this is left to end by itself.
  static constexpr std::chrono::milliseconds kJoinWait{180};

  // UI thread. Starts at once; never blocks on the network. `audio` is empty and not null; the
  // decoder thread is its only writer.
  Decoder(std::string address, std::shared_ptr<DecodedAudio> audio, DecoderOptions options = {});
  // UI thread. Cancels opening, probing and reading, and joins: returns within kJoinWait, a FIFO
  // that no writer opens included. (A thread held up where nothing can interrupt it, in a host
  // name lookup or in the kernel on a mount that no longer answers, is left to end by itself.)
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Any thread. The PCM being filled.
  const std::shared_ptr<DecodedAudio>& audio() const;

 private:
  // What the decoding thread and the Decoder share; the thread holds it too.
  struct Job;

  std::shared_ptr<Job> job_;
  std::thread thread_;
};

}  // namespace media

// One decode of one address, from the start to the end, on the calling thread: FFmpeg opens the
// address with only the protocols it may use, and the PCM goes into a DecodedAudio, which is
// finished with the reason if anything goes wrong. Blocking network calls give up when the
// network makes no progress for the timeout, and at once when the decode is cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <span>
#include <string>
#include <vector>

#include "audio/frames.h"
#include "media/player/damaged_frame_filter.h"
#include "media/player/decoded_audio.h"
#include "media/player/decoding_resampler.h"
#include "media/player/local_media_file.h"
#include "media/player/media_address.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace media {

class DecodingSession {
 public:
  // `cancelled` is set by another thread to stop the decode as soon as possible.
  DecodingSession(MediaAddress address, DecodedAudio& audio,
                  std::chrono::milliseconds networkTimeout, const std::atomic<bool>& cancelled);
  ~DecodingSession();
  DecodingSession(const DecodingSession&) = delete;
  DecodingSession& operator=(const DecodingSession&) = delete;

  // Decoder thread. Decodes everything and finishes the DecodedAudio, in every case.
  void run();

  // Any thread, once, before any decode: FFmpeg's log lines no longer go to the terminal. The
  // last error that FFmpeg logs on a decoder thread is kept by that thread's session for the
  // reason it gives the singer.
  static void keepFfmpegLogToSessions();

 private:
  using Clock = std::chrono::steady_clock;

  static int interrupted(void* opaque);
  static int openNested(AVFormatContext* format, AVIOContext** pb, const char* url, int flags,
                        AVDictionary** options);

  // Opens the address and its decoder; 0 or a negative AVERROR.
  int open();
  // Reads and decodes to the end; what stopped it: AVERROR_EOF at the end of the media, or an
  // error, or kFull once the DecodedAudio holds all it may.
  int decode();
  // Decodes what the decoder gives back now; false once the DecodedAudio is full.
  bool receiveFrames();
  // Gathers decoded PCM into the batch, and hands the batch on when it is full or the last
  // hand-over is kPublishDelay ago; false once the DecodedAudio is full.
  bool append(std::span<const std::int16_t> pcm);
  // Hands the batch to the DecodedAudio now; false once it is full.
  bool publish();
  // Appends what the damaged-frame filter has decided; false once the DecodedAudio is full.
  bool appendDecided();
  // The length of the packet in the engine's frames, from its duration.
  audio::Frames packetFrames(const AVPacket& packet) const;
  // Whether the container announced noticeably more than was decoded.
  bool endedShort() const;
  void markProgress() { lastProgress_ = Clock::now(); }

  static void logLine(void* context, int level, const char* format, va_list arguments);

  std::string openFailure(int error) const;
  std::string endFailure(int error) const;
  std::string brokenOff(int error) const;

  static constexpr int kFull = 1;

  const MediaAddress address_;
  DecodedAudio& audio_;
  const std::chrono::milliseconds networkTimeout_;
  const std::atomic<bool>& cancelled_;

  // The watchdog's view, on the decoder thread only: FFmpeg calls interrupted() from the thread
  // that blocks. A network address, and a local file that delivers as a stream does (a FIFO),
  // give up when the media make no progress for the timeout.
  bool network_ = false;
  bool watched_ = false;
  bool timedOut_ = false;
  bool refusedLocal_ = false;
  Clock::time_point lastProgress_;

  LocalMediaFile file_;  // local files: opened by us, so only "file" can be used
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int streamIndex_ = -1;
  int (*defaultIoOpen_)(AVFormatContext*, AVIOContext**, const char*, int,
                        AVDictionary**) = nullptr;
  DecodingResampler resampler_;
  DamagedFrameFilter filter_;
  audio::Frames lastPacketFrames_ = 0;  // of the packet last sent to the decoder
  std::string lastLogLine_;             // FFmpeg's last error for this decode
  int decodeErrors_ = 0;
  int lastDecodeError_ = 0;
  bool lastPacketDamaged_ = false;

  // Decoded PCM goes to the DecodedAudio in pieces of this many frames (1.4 s of audio, 256 KiB,
  // decoded in a few milliseconds): written to its file a packet at a time (about 4.6 KiB),
  // the kernel spends five times as long on it.
  static constexpr audio::Frames kBatchFrames = 1 << 16;
  // Frames gathered wait no longer than this before they are playable: a source that delivers
  // slowly has each packet handed on as it comes, and one that stalls has the batch handed on
  // while FFmpeg waits for it (interrupted()).
  static constexpr Clock::duration kPublishDelay = std::chrono::milliseconds(10);
  std::vector<std::int16_t> batch_;
  Clock::time_point lastPublished_;
};

}  // namespace media

// One decode of one address, from the start to the end, on the calling thread: FFmpeg opens the
// address with only the protocols it may use and decodes it, and an AccompanimentWriter turns
// the frames into the PCM of a DecodedAudio on a second thread meanwhile. The DecodedAudio is
// finished with the reason if anything goes wrong. Blocking network calls give up when the
// network makes no progress for the timeout, and at once when the decode is cancelled.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <optional>
#include <string>

#include "audio/frames.h"
#include "media/player/accompaniment_writer.h"
#include "media/player/decoded_audio.h"
#include "media/ffmpeg_handles.h"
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
  // Writes what the writer still holds and joins it; what ended the media, given `end`, what
  // stopped decode().
  int finishWriting(int end);
  // Hands what the decoder gives back now to the writer; false once the DecodedAudio is full.
  bool receiveFrames();
  // A frame of the media failed to decode: silence for the length of the packet just sent,
  // unless the file ends inside that packet; false once the DecodedAudio is full.
  bool decodingFailed(int error);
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
  FormatContextPtr format_;
  CodecContextPtr codec_;
  PacketPtr packet_;
  FramePtr frame_;
  int streamIndex_ = -1;
  int (*defaultIoOpen_)(AVFormatContext*, AVIOContext**, const char*, int,
                        AVDictionary**) = nullptr;
  audio::Frames lastPacketFrames_ = 0;  // of the packet last sent to the decoder
  std::string lastLogLine_;             // FFmpeg's last error for this decode
  int decodeErrors_ = 0;
  int lastDecodeError_ = 0;
  bool lastPacketDamaged_ = false;
  // Started once the media are open, when there is something to convert; joined before the
  // session ends, ahead of the FFmpeg handles above.
  std::optional<AccompanimentWriter> writer_;
};

}  // namespace media

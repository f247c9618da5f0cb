// The second half of a decode, on a thread of its own: the frames the decoding thread hands over
// are converted to the engine's PCM (DecodingResampler), rid of damaged frames
// (DamagedFrameFilter) and appended to the DecodedAudio in batches. Decoding the next frames and
// converting these run at once, so a decode takes about as long as the slower of the two.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "audio/frames.h"
#include "media/player/damaged_frame_filter.h"
#include "media/player/decoded_audio.h"
#include "media/player/decoded_frame_queue.h"
#include "media/player/decoding_resampler.h"

namespace media {

class AccompanimentWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // Decoded PCM goes to the DecodedAudio in pieces of this many frames (1.4 s of audio, 256 KiB,
  // converted in a few milliseconds): written to its file a frame of the media at a time (about
  // 4.6 KiB), the kernel spends five times as long on it.
  static constexpr audio::Frames kBatchFrames = 1 << 16;
  // Frames converted wait no longer than this before they are playable, so a source that
  // delivers slowly, or stalls, has what came before playable at once.
  static constexpr Clock::duration kPublishDelay = std::chrono::milliseconds(10);

  // How the writing went, once finished.
  struct Outcome {
    bool kept = true;    // false once the DecodedAudio was full
    int flushError = 0;  // 0, or the AVERROR of draining the resampler at the end
    int errors = 0;      // frames that failed to convert
    int lastError = 0;   // the AVERROR of the last of them
  };

  // Decoding thread. Starts the converting thread. `detectBursts`: the media's codec is lossy
  // (DamagedFrameFilter::detectBursts). Once `cancelled` is set, the thread ends as soon as it
  // sees it, without writing the rest.
  AccompanimentWriter(DecodedAudio& audio, bool detectBursts, const std::atomic<bool>& cancelled);
  // Decoding thread. Finishes, if finish() was not called, and joins.
  ~AccompanimentWriter();
  AccompanimentWriter(const AccompanimentWriter&) = delete;
  AccompanimentWriter& operator=(const AccompanimentWriter&) = delete;

  // Frames handed over beyond what the DecodedAudio keeps, so that it certainly finds itself
  // full (and says so) whatever a resampler's rounding: 0.1 s. Nothing more is taken.
  static constexpr audio::Frames kBeyondCapacity = audio::kRate / 10;

  // Decoding thread. Hands over the next decoded frame (its samples move, `frame` is left
  // empty); false once the DecodedAudio is full or has been handed more than it keeps (so a
  // source is read no further than what is kept, however much the hand-over holds), or the
  // writing was cancelled.
  bool write(AVFrame& frame);
  // Decoding thread. Silence of `frames` engine frames in the place of a frame that failed.
  bool writeSilence(audio::Frames frames);
  // Decoding thread, about to wait for its source: what was handed over is converted and made
  // playable now.
  void hurry() { queue_.hurry(); }
  // Decoding thread. The media ended: what the resampler and the filter hold is written too
  // (unless cancelled), and the thread is joined.
  Outcome finish();

 private:
  void run();
  // Converts one piece and publishes when due; false once the DecodedAudio is full.
  bool take(const DecodedFrameQueue::Piece& piece);
  // The end of the media: the resampler's last frames, and every frame the filter still holds.
  void drain();
  // Publishes the PCM decided so far if a batch is full or the last was kPublishDelay ago.
  bool publishIfDue();
  // Hands the PCM decided so far to the DecodedAudio now; false once it is full.
  bool publish();
  bool pending() { return !filter_.ready().empty(); }
  // Decoding thread. Counts what was handed over; false once it is more than is kept.
  bool handOver(double frames);

  DecodedAudio& audio_;
  const std::atomic<bool>& cancelled_;
  DecodedFrameQueue queue_;
  // The converting thread's alone until it is joined.
  DecodingResampler resampler_;
  // Its ready() PCM is the batch: it gathers there until published.
  DamagedFrameFilter filter_;
  Clock::time_point lastPublished_;
  Outcome outcome_;
  // The decoding thread's: engine frames handed over so far, at their own rate.
  double handedOver_ = 0.0;
  std::thread thread_;
};

}  // namespace media

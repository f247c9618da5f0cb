/*
 * Runs the converting half of a decode on its own thread. The decoding thread queues frames and
 * silences with write() and writeSilence(), while run() takes them in batches through the
 * resampler and the filter, whose ready() PCM publish() appends to the DecodedAudio. The two
 * threads meet in the queue and the cancel flag; the outcome is read only after the join. A full
 * DecodedAudio or a cancel travels back as a stopped queue, which makes the next write fail.
 */
#include "media/player/accompaniment_writer.h"

#include <pthread.h>

namespace media {

using audio::Frames;
using audio::kPlaybackChannels;

AccompanimentWriter::AccompanimentWriter(DecodedAudio& audio, bool detectBursts,
                                         const std::atomic<bool>& cancelled)
    : audio_(audio), cancelled_(cancelled) {
  filter_.detectBursts(detectBursts);
  // A full batch and the frame that overfills it, so the batch never grows by copying.
  filter_.ready().reserve(2 * kBatchFrames * kPlaybackChannels);
  lastPublished_ = Clock::now();
  // Started last, because the thread uses the filter and lastPublished_ without a lock.
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "decoder-pcm");
    run();
  });
}

AccompanimentWriter::~AccompanimentWriter() {
  if (thread_.joinable()) finish();
}

// Call it once at most: joining a thread already joined throws. The destructor's joinable() test
// keeps to this.
AccompanimentWriter::Outcome AccompanimentWriter::finish() {
  queue_.close();
  thread_.join();
  return outcome_;
}

bool AccompanimentWriter::handOver(double frames) {
  handedOver_ += frames;
  return handedOver_ <= static_cast<double>(audio_.capacity() + kBeyondCapacity);
}

bool AccompanimentWriter::write(AVFrame& frame) {
  // Worked out before push() empties the frame, and kept fractional: 1152 samples at 44.1 kHz are
  // about 1253.9 engine frames, and rounding each would add up over a song.
  const double frames = frame.sample_rate > 0
                            ? static_cast<double>(frame.nb_samples) *
                                  static_cast<double>(audio::kRate) / frame.sample_rate
                            : 0.0;
  return queue_.push(frame) && handOver(frames);
}

bool AccompanimentWriter::writeSilence(Frames frames) {
  return queue_.pushSilence(frames) && handOver(static_cast<double>(frames));
}

void AccompanimentWriter::run() {
  for (;;) {
    // Only PCM waiting to be published puts a limit on the wait.
    const Clock::time_point deadline =
        pending() ? lastPublished_ + kPublishDelay : Clock::time_point::max();
    const std::size_t count = queue_.wait(deadline);
    for (std::size_t i = 0; i < count; ++i) {
      if (cancelled_.load(std::memory_order_relaxed) || !take(queue_.piece(i))) {
        // Wakes a decoding thread waiting for room, which would otherwise never return to join
        // this one.
        queue_.stop();
        return;
      }
    }
    queue_.release(count);
    if (count == 0) {
      if (cancelled_.load(std::memory_order_relaxed)) {
        queue_.stop();
        return;
      }
      // A count of zero means either closed and empty, or a deadline that passed; only the first
      // ends the loop.
      if (queue_.drained()) break;
      // The deadline passed: what the source gave before it stalled becomes playable.
      if (!publishIfDue()) {
        queue_.stop();
        return;
      }
    }
  }
  if (cancelled_.load(std::memory_order_relaxed)) return;
  drain();
  if (!publish()) outcome_.kept = false;
}

bool AccompanimentWriter::take(const DecodedFrameQueue::Piece& piece) {
  if (piece.frame == nullptr) {
    filter_.pushSilence(piece.silence);
    return publishIfDue();
  }
  std::span<const std::int16_t> pcm;
  if (const int converted = resampler_.convert(*piece.frame, pcm); converted < 0) {
    ++outcome_.errors;
    outcome_.lastError = converted;
  }
  filter_.push(pcm);
  return publishIfDue();
}

void AccompanimentWriter::drain() {
  std::span<const std::int16_t> pcm;
  outcome_.flushError = resampler_.flush(pcm);
  filter_.finish(pcm);
}

bool AccompanimentWriter::publishIfDue() {
  // ready() counts samples, not frames, so a full batch is 65536 * 2 = 131072 of them.
  if (static_cast<Frames>(filter_.ready().size()) < kBatchFrames * kPlaybackChannels &&
      Clock::now() - lastPublished_ < kPublishDelay) {
    return true;
  }
  return publish();
}

bool AccompanimentWriter::publish() {
  // Restarted even when the filter has decided nothing yet, so an empty batch costs no append.
  lastPublished_ = Clock::now();
  std::vector<std::int16_t>& pcm = filter_.ready();
  const Frames count = static_cast<Frames>(pcm.size()) / kPlaybackChannels;
  const bool kept = count == 0 || audio_.append(pcm.data(), count) == count;
  // Clearing keeps the room reserved in the constructor.
  pcm.clear();
  if (!kept) outcome_.kept = false;
  return kept;
}

}  // namespace media

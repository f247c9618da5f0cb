// Places captured audio into the take along the recorder's passes, on the writer thread.
//
// A pass is one run of recording: told at clock time T to record from take position s, with the
// output delay D in force then, the pass begins at clock time T + D (the instant the singer
// hears what was played at T) and a captured frame with input time t goes to s + (t - T - D).
// A stop at T2 ends the pass there: frames with input time from T2 on are not stored.
//
// Where the input runs on the playback clock (the estimated ratio is 1 within its noise), blocks
// are placed by whole frames and follow on from each other, so the take is the captured signal
// bit for bit; only a gap in the stamps (dropped blocks) moves the placement, leaving silence.
// Where the input crystal drifts, the audio goes through FFmpeg's resampler, whose soft
// compensation keeps the take on the smoothed stamps of the clock-ratio estimate.
//
// Recording overwrites what is there and keeps the rest. Where the recorded region begins or
// ends inside audio that stays, the first and last few milliseconds of the region are blended
// with the audio they replace, so no click is heard; identical material blends to itself.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/clock_ratio_estimator.h"
#include "audio/frames.h"
#include "media/recorder/take.h"

struct SwrContext;

namespace media {

class TakeWriter {
 public:
  // Length of a punch-in or punch-out blend, in frames (10 ms).
  static constexpr audio::Frames kFadeFrames = 10 * audio::kFramesPerMillisecond;
  static constexpr audio::ClockTime kOpenEnd = std::numeric_limits<audio::ClockTime>::max();

  explicit TakeWriter(Take& take);
  ~TakeWriter();
  TakeWriter(const TakeWriter&) = delete;
  TakeWriter& operator=(const TakeWriter&) = delete;

  // Any thread (the recorder's UI side). A pass from take position `start` (frames) that begins
  // at clock time `begin` and runs until endPass().
  void beginPass(audio::Frames start, audio::ClockTime begin);
  // Any thread. Ends the latest pass at clock time `end`.
  void endPass(audio::ClockTime end);
  // Any thread. Forgets every pass, placed or not (the take is being dropped).
  void dropPasses();

  // Writer thread, with the take not in use elsewhere. Places one captured block: `frames` mono
  // samples (floats, full scale 1.0) whose first frame reached the input at `inputTime`.
  void place(const float* samples, audio::Frames frames, audio::ClockTime inputTime);
  // Writer thread, or with the writer halted. Completes every ended pass with what has arrived
  // (used when the stream stops delivering before a pass's end was seen).
  void finishEndedPasses();

  // Any thread. True when no ended pass still waits for its audio.
  bool endedPassesPlaced() const;
  // Writer thread, or with the writer halted. Counts every change to the take's audio.
  std::uint64_t revision() const { return revision_; }
  // Writer thread, or with the writer halted. True while audio is resampled to the playback
  // clock (the input crystal drifts).
  bool resampling() const { return resampling_; }
  const audio::ClockRatioEstimator& clock() const { return clock_; }

  // Float to 16-bit, rounded to nearest and clamped.
  static std::int16_t toSample(float x) noexcept;

 private:
  struct Pass {
    audio::Frames start = 0;
    audio::ClockTime begin = 0;
    audio::ClockTime end = kOpenEnd;
  };
  struct SwrDeleter {
    void operator()(SwrContext* s) const;
  };

  bool activePass(Pass& pass);
  void activate(const Pass& pass);
  void finishActive();
  void placeLocked(const float* samples, audio::Frames frames, audio::ClockTime stamp);
  void placeResampled(const float* samples, audio::Frames frames, double start);
  void startResampler();
  void drainResampler();
  void returnToWholeFrames(const float* samples, audio::Frames frames, audio::Frames from,
                           audio::Frames to, double target);
  void writeResampled(const float* samples, int count);
  void put(audio::Frames position, std::span<const float> samples);
  void putSilence(audio::Frames position, audio::Frames count);
  void fadeOut(audio::Frames end);
  audio::Frames passEndPosition() const;

  Take& take_;
  audio::ClockRatioEstimator clock_;

  mutable std::mutex passesMutex_;  // held only to copy pass descriptions
  std::deque<Pass> passes_;         // front: the pass being placed
  std::uint64_t passGeneration_ = 0;

  // The pass being placed (writer thread).
  bool active_ = false;
  std::uint64_t activeGeneration_ = 0;
  Pass pass_;
  audio::Frames oldEnd_ = 0;   // take size when the pass began: audio from here on is new
  audio::Frames nextPos_ = 0;  // next take position to write
  bool wroteAny_ = false;
  bool resampling_ = false;
  std::unique_ptr<SwrContext, SwrDeleter> swr_;
  std::vector<float> swrOut_;
  std::vector<float> lastInput_;  // the last block fed to the resampler, as captured
  double lastInputTarget_ = 0.0;  // where its first frame belongs in the take
  audio::Frames calmFrames_ = 0;  // frames resampled while the clocks agreed
  double lastStampEnd_ = 0.0;     // locked placement: clock time just after the last block
  bool haveLastStamp_ = false;
  // What the latest kFadeFrames written positions held before, for the punch-out blend.
  std::vector<audio::Frames> replacedPos_;
  std::vector<std::int16_t> replaced_;
  std::vector<std::int16_t> scratch_;
  std::uint64_t revision_ = 0;
};

}  // namespace media

// Places captured audio into the take along the recorder's passes, on the writer thread.
//
// A pass is one run of recording: told at clock time T to record from take position s, with the
// output delay D in force then, the pass begins at clock time T + D (the instant the singer
// hears what was played at T) and a captured frame with input time t goes to s + (t - T - D).
// A stop at T2 ends the pass there: frames with input time from T2 on are not stored. A pass
// holds s as takeFrom, T + D as heardFrom and T2 as heardUntil.
//
// Blocks are placed by whole frames and follow on from each other, so the take is the captured
// signal bit for bit, however the stamps jitter or arrive in bursts. A stamp far off where its
// block follows on holds the audio back: if the stamps come back (a server whose stamps jump by
// a quantum and back) the held blocks follow on as before; if the offset stays for half a second
// it is a step (dropped blocks, a restart, slip of a drifting input) and placement moves by it,
// leaving silence or overwriting. Only where the input's rate, measured over tens of seconds
// (ClockRatioEstimator), is shown to differ does the audio go through FFmpeg's resampler
// (DriftResampler), whose soft compensation keeps the take on the fitted line of the stamps.
//
// Threads: a writer has no lock of its own and serves one call at a time. Where threads share one
// (the recorder's writer thread places audio while its UI thread begins and ends passes and
// saves), every call is made under the one mutex given at construction, and every function
// asserts that its caller holds it. That mutex guards the take as well.
//
// Recording overwrites what is there and keeps the rest. Where the recorded region begins or
// ends inside audio that stays, the first and last few milliseconds of the region are blended
// with the audio they replace (PunchFades), so no click is heard.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <span>
#include <vector>

#include "audio/clock_ratio_estimator.h"
#include "audio/frames.h"
#include "media/recorder/checked_mutex.h"
#include "media/recorder/drift_resampler.h"
#include "media/recorder/punch_fades.h"
#include "media/recorder/stamp_jitter.h"
#include "media/recorder/take.h"

namespace media {

class TakeWriter {
 public:
  // Length of a punch-in or punch-out blend, in frames (10 ms).
  static constexpr audio::Frames kFadeFrames = PunchFades::kFadeFrames;
  static constexpr audio::ClockTime kOpenEnd = std::numeric_limits<audio::ClockTime>::max();

  // Writes into `take`. With a `guard`, every call must hold it (asserted); without one, the
  // writer belongs to a single thread.
  explicit TakeWriter(Take& take, const CheckedMutex* guard = nullptr);
  ~TakeWriter();
  TakeWriter(const TakeWriter&) = delete;
  TakeWriter& operator=(const TakeWriter&) = delete;

  // Every function below: only under the guard.

  // A pass that records from take position `takeFrom` (frames), heard at clock time `heardFrom`,
  // until endPass().
  void beginPass(audio::Frames takeFrom, audio::ClockTime heardFrom);
  // Ends the latest pass at clock time `heardUntil`: audio with input times from there on is not
  // stored.
  void endPass(audio::ClockTime heardUntil);
  // True when no ended pass still waits for its audio to be placed.
  bool endedPassesPlaced() const;

  // Forgets every pass, placed or not (the take is being dropped).
  void dropPasses();
  // Places one captured block: `frames` mono samples (floats, full scale 1.0) whose first frame
  // reached the input at `inputTime`.
  void place(const float* samples, audio::Frames frames, audio::ClockTime inputTime);
  // True when every frame up to the end of each ended pass has arrived (placed, or held until
  // its stamps show where it belongs).
  bool endedPassesArrived() const;
  // Decides on held audio with what has arrived and completes every ended pass with it (a save,
  // or a stream that stopped before a pass's end was seen).
  void finishEndedPasses();
  // Counts every change to the take's audio.
  std::uint64_t revision() const;
  // True while audio is resampled to the playback clock (the input crystal is shown to run at
  // another rate).
  bool resampling() const;

  // Float to 16-bit, rounded to nearest and clamped.
  static std::int16_t toSample(float x) noexcept;

 private:
  // Offsets of this many recent blocks give the level the stamps sat at before a step.
  static constexpr std::size_t kLevelBlocks = 9;
  // The frame with input time heardFrom + k goes to take position takeFrom + k, for input times
  // before heardUntil.
  struct Pass {
    audio::Frames takeFrom = 0;              // take position, frames
    audio::ClockTime heardFrom = 0;          // clock time at which takeFrom is heard
    audio::ClockTime heardUntil = kOpenEnd;  // clock time of the stop
  };
  struct HeldBlock {
    std::vector<float> samples;
    audio::ClockTime stamp;
    double offset;  // stamp less where the block follows on, in frames
  };

  // Asserts that the caller holds the guard, if there is one.
  void checkSerialised() const;
  double expectedStamp(audio::Frames after) const;
  bool frontPassEndArrived() const;
  void releaseHeld(bool mayStep);
  void placeBlock(const float* samples, audio::Frames frames, audio::ClockTime inputTime,
                  double offset);
  bool activePass(Pass& pass);
  void activate(const Pass& pass);
  void finishActive();
  void placeLocked(const float* samples, audio::Frames frames, audio::ClockTime stamp);
  void placeResampled(const float* samples, audio::Frames frames, double firstFrameTime);
  void returnToWholeFrames(const float* samples, audio::Frames frames, audio::Frames from,
                           audio::Frames to, double target);
  void writeResampled(std::span<const float> samples);
  void put(audio::Frames position, std::span<const float> samples);
  // Resampled output runs on past the pass's end (the filter is fed beyond it); only what lies
  // before the end is written.
  void putBeforePassEnd(audio::Frames position, std::span<const float> samples);
  void putSilence(audio::Frames position, audio::Frames count);
  audio::Frames passEndPosition() const;

  Take& take_;
  const CheckedMutex* guard_;
  audio::ClockRatioEstimator clock_;

  std::deque<Pass> passes_;  // front: the pass being placed

  // The stream's stamps.
  bool started_ = false;
  std::deque<HeldBlock> held_;  // audio waiting for its stamps to show where it belongs
  audio::Frames heldFrames_ = 0;
  StampJitter jitter_;
  std::array<double, kLevelBlocks> recentOffsets_{};  // offsets of the latest blocks placed
  std::size_t recentNext_ = 0;
  std::size_t recentCount_ = 0;
  double arrivedEnd_ = 0.0;  // clock time up to which audio has arrived

  // The pass being placed.
  bool active_ = false;
  Pass pass_;
  audio::Frames nextPos_ = 0;  // next take position to write
  bool wroteAny_ = false;
  bool resampling_ = false;
  DriftResampler resampler_;
  std::vector<float> lastInput_;  // the last block fed to the resampler, as captured
  double lastInputTarget_ = 0.0;  // where its first frame belongs in the take
  audio::Frames calmFrames_ = 0;  // frames resampled while the clocks agreed
  double lastStampEnd_ = 0.0;     // whole-frame placement: clock time just after the last block
  PunchFades fades_;
  std::vector<std::int16_t> scratch_;
  std::uint64_t revision_ = 0;
};

}  // namespace media

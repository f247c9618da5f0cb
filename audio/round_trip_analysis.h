// Where the bursts of a RoundTripSignal came back in a capture, to a fraction of a frame, and
// whether the capture can be believed at all.
//
// Each burst's stretch of capture is cross-correlated with the burst through FFmpeg's real
// transform: the product of the two spectra, transformed back at four times the length (the
// spectrum padded with zeros), is the correlation at every quarter of a frame, and a parabola
// through the highest point and its neighbours places the peak between those. The refusals
// come from the same figures: samples at full scale (clipped), no peak that the burst explains
// (nothing heard), a burst not well above the capture before the signal (too noisy), and
// bursts whose lags disagree by more than a tenth of a millisecond.
#pragma once

#include <array>
#include <limits>
#include <span>

#include "audio/frames.h"
#include "audio/round_trip_signal.h"

struct AVTXContext;

namespace audio {

enum class RoundTripVerdict {
  kMeasured,
  kNothingHeard,  // a burst did not come back
  kClipped,       // the capture reached full scale
  kTooNoisy,      // a burst came back, but not well above what the room adds
  kDisagree,      // the bursts came back at lags too far apart to be one latency
};

struct RoundTripFinding {
  RoundTripVerdict verdict = RoundTripVerdict::kNothingHeard;
  // Frames the capture lies later than what was heard, by the stamps: the bursts' median.
  double lag = 0.0;
  // Each burst's lag, in frames; NaN where it was not found.
  std::array<double, RoundTripSignal::kBursts> lags{};
  // Frames between the earliest and the latest lag found.
  double spread = 0.0;
  // The quietest burst as it came back, and the capture before the signal: dBFS, RMS.
  double signalDb = -std::numeric_limits<double>::infinity();
  double noiseDb = -std::numeric_limits<double>::infinity();
  // Samples at or beyond kClipLevel.
  int clippedSamples = 0;
};

class RoundTripAnalysis {
 public:
  // A sample this close to full scale was clipped, or would be by a real converter.
  static constexpr float kClipLevel = 0.99f;
  // More clipped samples than this refuse the capture: a stray click is not clipping.
  static constexpr int kMostClippedSamples = 8;
  // A burst that comes back quieter than this (dBFS, RMS) was not heard.
  static constexpr double kQuietestDb = -60.0;
  // Nor was one whose best match explains less of the capture than this (the correlation
  // coefficient; noise alone reaches about 0.035 over the lags searched).
  static constexpr double kMinCorrelation = 0.1;
  // Each burst must come back this far above the noise before the signal, in dB.
  static constexpr double kMinSignalToNoiseDb = 20.0;
  // The most the bursts' lags may spread, in frames: a tenth of a millisecond.
  static constexpr double kMostSpread = 0.1 * static_cast<double>(kFramesPerMillisecond);

  // Plans the transforms; allocates about 6 MB.
  RoundTripAnalysis();
  ~RoundTripAnalysis();
  RoundTripAnalysis(const RoundTripAnalysis&) = delete;
  RoundTripAnalysis& operator=(const RoundTripAnalysis&) = delete;

  // One thread at a time. `capture` holds RoundTripSignal::kLength mono frames: frame i is what
  // the stamps say reached the input when frame i of the signal was heard. Frames beyond its
  // end count as silence.
  RoundTripFinding analyse(std::span<const float> capture);

 private:
  struct Burst {
    bool found = false;
    double lag = 0.0;
    double levelDb = -std::numeric_limits<double>::infinity();
  };
  Burst findBurst(std::span<const float> capture, int k);

  // The transform length, at least a window's frames, and the interpolated one: no longer than
  // FFmpeg's transforms are fast at (2^18 in FFmpeg 5.1; longer ones are computed term by term).
  static constexpr int kLength = 1 << 16;
  static constexpr int kUpsampling = 4;
  static constexpr int kUpLength = kLength * kUpsampling;
  static_assert(kLength >= RoundTripSignal::kWindowFrames);

  const RoundTripSignal signal_;
  double burstEnergy_ = 0.0;
  AVTXContext* forward_ = nullptr;
  AVTXContext* inverse_ = nullptr;
  void (*forwardFn_)(AVTXContext*, void*, void*, std::ptrdiff_t) = nullptr;
  void (*inverseFn_)(AVTXContext*, void*, void*, std::ptrdiff_t) = nullptr;
  // Buffers from av_malloc, aligned as the transforms need: a window's samples, its spectrum,
  // the burst's spectrum (conjugated), the padded cross-spectrum and the correlation.
  double* window_ = nullptr;
  double* spectrum_ = nullptr;       // kLength / 2 + 1 complex values, re and im
  double* burstSpectrum_ = nullptr;  // the same
  double* crossSpectrum_ = nullptr;  // kUpLength / 2 + 1 complex values
  double* correlation_ = nullptr;    // kUpLength values
};

}  // namespace audio

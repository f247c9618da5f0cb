/*
 * Measures the delay and level of known test bursts in a recorded capture and decides whether the
 * result can be used. The constructor plans both transforms and stores the burst's conjugated
 * spectrum and energy, which every later search reuses. For each burst, analyse calls findBurst,
 * which correlates one stretch of the capture and returns a lag, a level and whether it counts as
 * found. The buffers are members overwritten by each search, so calls on one object must not
 * overlap. Clipping, noise and spread are then weighed in a fixed order to give the verdict.
 */
#include "audio/round_trip_analysis.h"

extern "C" {
#include <libavutil/mem.h>
#include <libavutil/tx.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace audio {
namespace {

// NaN compares unequal even to itself, so test a lag with std::isnan.
constexpr double kNotFound = std::numeric_limits<double>::quiet_NaN();

// Full scale 1.0 gives 0 dB and 0.1 gives -20; silence gives minus infinity, which fails any
// minimum level.
double toDb(double rms) {
  return rms > 0.0 ? 20.0 * std::log10(rms) : -std::numeric_limits<double>::infinity();
}

double* allocate(std::size_t values) {
  void* memory = av_mallocz(values * sizeof(double));
  if (memory == nullptr) throw std::bad_alloc();
  return static_cast<double*>(memory);
}

}  // namespace

RoundTripAnalysis::RoundTripAnalysis() {
  const double one = 1.0;
  // Divides by kLength, not kUpLength: padding adds only zero bins, so the sum still carries the
  // gain of the shorter forward transform.
  const double normalise = 1.0 / kLength;
  if (av_tx_init(&forward_, &forwardFn_, AV_TX_DOUBLE_RDFT, 0, kLength, &one, 0) < 0 ||
      av_tx_init(&inverse_, &inverseFn_, AV_TX_DOUBLE_RDFT, 1, kUpLength, &normalise, 0) < 0) {
    // The destructor does not run when a constructor throws, so whichever plan succeeded is
    // released here.
    av_tx_uninit(&forward_);
    av_tx_uninit(&inverse_);
    throw std::bad_alloc();
  }
  window_ = allocate(kLength);
  spectrum_ = allocate(2 * (kLength / 2 + 1));
  burstSpectrum_ = allocate(2 * (kLength / 2 + 1));
  crossSpectrum_ = allocate(2 * (kUpLength / 2 + 1));
  correlation_ = allocate(kUpLength);

  const std::vector<float>& burst = signal_.burst();
  for (std::size_t i = 0; i < burst.size(); ++i) {
    // window_ is borrowed as scratch; its tail beyond the burst is still zero from allocate.
    window_[i] = burst[i];
    burstEnergy_ += static_cast<double>(burst[i]) * burst[i];
  }
  forwardFn_(forward_, burstSpectrum_, window_, sizeof(double));
  for (int b = 0; b <= kLength / 2; ++b) burstSpectrum_[2 * b + 1] = -burstSpectrum_[2 * b + 1];
}

RoundTripAnalysis::~RoundTripAnalysis() {
  av_tx_uninit(&forward_);
  av_tx_uninit(&inverse_);
  for (double* buffer : {window_, spectrum_, burstSpectrum_, crossSpectrum_, correlation_})
    av_free(buffer);
}

RoundTripAnalysis::Burst RoundTripAnalysis::findBurst(std::span<const float> capture, int k) {
  const Frames from = RoundTripSignal::windowStart(k);
  // Frames before or after the capture read as silence, so a short capture needs no special case.
  const auto sample = [&](Frames i) -> double {
    const Frames at = from + i;
    return at >= 0 && at < static_cast<Frames>(capture.size()) ? capture[at] : 0.0;
  };
  for (Frames i = 0; i < kLength; ++i)
    window_[i] = i < RoundTripSignal::kWindowFrames ? sample(i) : 0.0;
  forwardFn_(forward_, spectrum_, window_, sizeof(double));

  // The window's spectrum times the burst's conjugate: the spectrum of their correlation, with
  // zeros above the original band so the inverse interpolates between the frames. The
  // original top bin is shared between its two mirror images, hence halved.
  std::memset(crossSpectrum_, 0, sizeof(double) * 2 * (kUpLength / 2 + 1));
  for (int b = 0; b <= kLength / 2; ++b) {
    const double re = spectrum_[2 * b], im = spectrum_[2 * b + 1];
    const double sre = burstSpectrum_[2 * b], sim = burstSpectrum_[2 * b + 1];
    const double half = b == kLength / 2 ? 0.5 : 1.0;
    crossSpectrum_[2 * b] = half * (re * sre - im * sim);
    crossSpectrum_[2 * b + 1] = half * (re * sim + im * sre);
  }
  inverseFn_(inverse_, correlation_, crossSpectrum_, sizeof(double));

  // correlation_[j]: the burst matched against the window from frame j / kUpsampling on. A
  // match is searched over every lag whose burst lies wholly inside the window.
  const int last =
      static_cast<int>(RoundTripSignal::kWindowFrames - RoundTripSignal::kBurstFrames) *
      kUpsampling;
  // Magnitudes are compared so that a burst returning with inverted polarity is found too.
  int best = 0;
  for (int j = 1; j <= last; ++j) {
    if (std::abs(correlation_[j]) > std::abs(correlation_[best])) best = j;
  }
  Burst result;
  // A peak at the edge of the search is a burst partly outside it, or none at all.
  if (best == 0 || best == last) return result;
  const double sign = correlation_[best] < 0 ? -1.0 : 1.0;
  // Both neighbours exist because the edges were refused above. With the sign removed, centre is
  // at least as high as either, so shift stays within half a step. For 0.6, 1.0 and 0.8, curvature
  // is -0.6, shift about 0.167 and peak about 1.008; at best = 401 the offset is about 100.29
  // frames.
  const double left = sign * correlation_[best - 1];
  const double centre = sign * correlation_[best];
  const double right = sign * correlation_[best + 1];
  const double curvature = left - 2.0 * centre + right;
  const double shift = curvature < 0.0 ? 0.5 * (left - right) / curvature : 0.0;
  const double peak = centre - 0.25 * (left - right) * shift;
  const double offset = (best + shift) / kUpsampling;

  // How much of the capture there the burst explains, and how loud it came back.
  const auto at = static_cast<Frames>(std::llround(offset));
  double captured = 0.0;
  for (Frames i = 0; i < RoundTripSignal::kBurstFrames; ++i)
    captured += sample(at + i) * sample(at + i);
  // Normalised by both energies, so loudness does not affect the match; a silent stretch gives 0
  // and is not found.
  const double correlation = captured > 0.0 ? peak / std::sqrt(captured * burstEnergy_) : 0.0;
  const double gain = peak / burstEnergy_;
  result.levelDb =
      toDb(gain * std::sqrt(burstEnergy_ / static_cast<double>(RoundTripSignal::kBurstFrames)));
  result.lag = offset + static_cast<double>(RoundTripSignal::kEarliest);
  result.found = correlation >= kMinCorrelation && result.levelDb >= kQuietestDb;
  return result;
}

RoundTripFinding RoundTripAnalysis::analyse(std::span<const float> capture) {
  RoundTripFinding finding;
  const auto length = std::min<std::size_t>(capture.size(), RoundTripSignal::kLength);
  for (std::size_t i = 0; i < length; ++i) {
    if (std::abs(capture[i]) >= kClipLevel) ++finding.clippedSamples;
  }
  double noise = 0.0;
  const auto noiseFrames = std::min<std::size_t>(length, RoundTripSignal::kNoiseFrames);
  for (std::size_t i = 0; i < noiseFrames; ++i)
    noise += static_cast<double>(capture[i]) * capture[i];
  // Divides by the full kNoiseFrames even when the capture is shorter, counting the absent frames
  // as silence.
  finding.noiseDb = toDb(std::sqrt(noise / static_cast<double>(RoundTripSignal::kNoiseFrames)));

  bool allFound = true;
  std::array<double, RoundTripSignal::kBursts> found{};
  finding.signalDb = std::numeric_limits<double>::infinity();
  for (int k = 0; k < RoundTripSignal::kBursts; ++k) {
    const Burst burst = findBurst(capture, k);
    finding.lags[k] = burst.found ? burst.lag : kNotFound;
    finding.signalDb = std::min(finding.signalDb, burst.levelDb);
    // The plain lag is kept here because a NaN would break the ordering std::sort relies on. The
    // spread is judged only once every burst was found.
    found[k] = burst.lag;
    allFound = allFound && burst.found;
  }
  std::sort(found.begin(), found.end());
  finding.lag = found[found.size() / 2];
  finding.spread = found.back() - found.front();

  // The order matters: a missing burst can have a level of minus infinity, so it is ruled out
  // before the levels are subtracted.
  if (finding.clippedSamples > kMostClippedSamples) {
    finding.verdict = RoundTripVerdict::kClipped;
  } else if (!allFound) {
    finding.verdict = RoundTripVerdict::kNothingHeard;
  } else if (finding.signalDb - finding.noiseDb < kMinSignalToNoiseDb) {
    finding.verdict = RoundTripVerdict::kTooNoisy;
  } else if (finding.spread > kMostSpread) {
    finding.verdict = RoundTripVerdict::kDisagree;
  } else {
    finding.verdict = RoundTripVerdict::kMeasured;
  }
  return finding;
}

}  // namespace audio

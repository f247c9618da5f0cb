#include "media/recorder/stamp_jitter.h"

#include <algorithm>
#include <cmath>

namespace media {

namespace {

// The bar stands this many times the stamps' mean jitter from block to block: jitter rarely
// reaches twice its mean, a step stands out well beyond four times it.
constexpr double kStepsPerJitter = 4.0;
// Blocks over which the jitter is averaged, and how many are taken as they come before a
// single outlier is clipped (the first moments of a stream are the noisiest).
constexpr double kJitterMemory = 64.0;
constexpr double kJitterWarmup = 16.0;

}  // namespace

void StampJitter::follow(audio::Frames frames, audio::ClockTime inputTime) {
  // A stamp well ahead of where its block follows on is audio the stream lost (a period a
  // loaded server skipped), not jitter: counted as jitter, a run of such losses would raise the
  // bar until a loss passed for jitter and the rest of the take slid back by it.
  if (haveRawEnd_ && static_cast<double>(inputTime - rawEnd_) > kMinStep) {
    rawEnd_ = inputTime + frames;
    return;
  }
  if (haveRawEnd_) {
    const double delta = std::abs(static_cast<double>(inputTime - rawEnd_));
    const double cap = blocks_ < kJitterWarmup ? delta : stepTolerance();
    const double weight = 1.0 / std::min(blocks_ + 1.0, kJitterMemory);
    jitter_ += (std::min(delta, cap) - jitter_) * weight;
    ++blocks_;
  }
  rawEnd_ = inputTime + frames;
  haveRawEnd_ = true;
}

double StampJitter::stepTolerance() const { return std::max(kMinStep, kStepsPerJitter * jitter_); }

}  // namespace media

#include "media/recorder/drift_resampler.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace media {

namespace {

// Compensation is set as a whole number of frames over this many frames: 0.1 ppm steps.
constexpr int kCompensationDistance = 10 * static_cast<int>(audio::kRate);
// Room for the frames one drain call gives out.
constexpr std::size_t kDrainFrames = 4096;

}  // namespace

bool DriftResampler::start() {
  swr_.reset();
  SwrContext* s = nullptr;
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  const int rate = static_cast<int>(audio::kRate);
  if (swr_alloc_set_opts2(&s, &mono, AV_SAMPLE_FMT_FLT, rate, &mono, AV_SAMPLE_FMT_FLT, rate, 0,
                          nullptr) < 0) {
    return false;
  }
  // Resampling from the start, so setting a compensation never re-initialises it mid-stream.
  av_opt_set_int(s, "flags", SWR_FLAG_RESAMPLE, 0);
  if (swr_init(s) < 0) {
    swr_free(&s);
    return false;
  }
  swr_.reset(s);
  return true;
}

void DriftResampler::stop() { swr_.reset(); }

bool DriftResampler::running() const { return swr_ != nullptr; }

audio::Frames DriftResampler::delay() const { return swr_get_delay(swr_.get(), audio::kRate); }

std::span<const float> DriftResampler::feed(const float* samples, int count, double rate) {
  swr_set_compensation(swr_.get(),
                       static_cast<int>(std::lrint((rate - 1.0) * kCompensationDistance)),
                       kCompensationDistance);
  // More room than the block and what the filter holds can fill.
  out_.resize(static_cast<std::size_t>(count) * 2 + 256);
  const auto* in = reinterpret_cast<const std::uint8_t*>(samples);
  auto* out = reinterpret_cast<std::uint8_t*>(out_.data());
  const int made = swr_convert(swr_.get(), &out, static_cast<int>(out_.size()), &in, count);
  return {out_.data(), static_cast<std::size_t>(std::max(made, 0))};
}

std::span<const float> DriftResampler::drain() {
  std::size_t made = 0;
  while (swr_) {
    out_.resize(made + kDrainFrames);
    auto* out = reinterpret_cast<std::uint8_t*>(out_.data() + made);
    const int n = swr_convert(swr_.get(), &out, static_cast<int>(kDrainFrames), nullptr, 0);
    if (n <= 0) break;
    made += static_cast<std::size_t>(n);
  }
  swr_.reset();
  return {out_.data(), made};
}

}  // namespace media

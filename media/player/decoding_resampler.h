// Turns decoded frames of any layout, rate and sample format into the engine's PCM: interleaved
// stereo 16-bit at audio::kRate. It is swresample with its defaults, as FFmpeg's command line
// converts, so both give the same samples: mono reaches both channels, more channels are mixed
// down, and the frames the resampler holds back are given out at the end.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/frames.h"
#include "media/ffmpeg_handles.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

namespace media {

class DecodingResampler {
 public:
  DecodingResampler() = default;
  ~DecodingResampler();
  DecodingResampler(const DecodingResampler&) = delete;
  DecodingResampler& operator=(const DecodingResampler&) = delete;

  // Converting thread. Converts one decoded frame; `out` is set to the interleaved PCM made,
  // valid until the next call (it may be empty). When the frame's layout, rate or format
  // differs from the one before, what the resampler held of the earlier ones comes first.
  // Returns 0 or a negative AVERROR.
  int convert(const AVFrame& frame, std::span<const std::int16_t>& out);
  // Converting thread. At the end of the media: the frames still held back.
  int flush(std::span<const std::int16_t>& out);

 private:
  int configure(const AVChannelLayout& layout, int rate, int format);
  // Runs the resampler on `count` input frames (none to drain it) and adds its output to the
  // frames made since the last convert() or flush().
  int run(const std::uint8_t* const* input, int count);
  std::span<const std::int16_t> made() const;

  ResamplerPtr swr_;
  AVChannelLayout layout_{};
  int rate_ = 0;
  int format_ = -1;
  // Room for the largest output yet; it only grows, so a frame's PCM is written once, never
  // cleared first.
  std::vector<std::int16_t> pcm_;
  audio::Frames made_ = 0;  // frames of pcm_ the current call has made
};

}  // namespace media

/*
 * Keeps one swresample context while frames share a layout, rate and format, and replaces it when
 * one of them changes. convert() and flush() set made_ back to 0, run() appends to pcm_ and
 * advances made_, and made() gives a view of that part. One call may run the resampler twice, so
 * its output stays in one piece.
 */
#include "media/player/decoding_resampler.h"

namespace media {

using audio::kPlaybackChannels;

DecodingResampler::~DecodingResampler() { av_channel_layout_uninit(&layout_); }

int DecodingResampler::configure(const AVChannelLayout& layout, int rate, int format) {
  // With swr_ empty, a failure below makes the next convert() configure again instead of using a
  // stale context.
  swr_.reset();
  av_channel_layout_uninit(&layout_);
  if (const int error = av_channel_layout_copy(&layout_, &layout); error < 0) return error;
  rate_ = rate;
  format_ = format;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* made = nullptr;
  int error = swr_alloc_set_opts2(&made, &stereo, AV_SAMPLE_FMT_S16, static_cast<int>(audio::kRate),
                                  &layout_, static_cast<AVSampleFormat>(format), rate, 0, nullptr);
  swr_.reset(made);
  if (error >= 0) error = swr_init(swr_.get());
  if (error < 0) {
    swr_.reset();
    format_ = -1;
  }
  return error;
}

int DecodingResampler::run(const std::uint8_t* const* input, int count) {
  for (;;) {
    const int room = swr_get_out_samples(swr_.get(), count);
    if (room < 0) return room;
    if (room == 0) return 0;
    // Sizes count interleaved samples: with 100 frames made and room for 50, pcm_ needs 300
    // samples and writing starts at sample 200. The pointer is taken after the resize, which may
    // move the buffer.
    const auto needed = static_cast<std::size_t>(made_ + room) * kPlaybackChannels;
    if (pcm_.size() < needed) pcm_.resize(needed);
    auto* output = reinterpret_cast<std::uint8_t*>(pcm_.data() + made_ * kPlaybackChannels);
    const int made =
        swr_convert(swr_.get(), &output, room, const_cast<const std::uint8_t**>(input), count);
    if (made < 0) return made;
    // `room` is an upper bound, so only the frames really written count.
    made_ += made;
    // Input is taken whole; draining goes on until nothing more comes out.
    if (input != nullptr || made == 0) return 0;
  }
}

std::span<const std::int16_t> DecodingResampler::made() const {
  return {pcm_.data(), static_cast<std::size_t>(made_) * kPlaybackChannels};
}

int DecodingResampler::convert(const AVFrame& frame, std::span<const std::int16_t>& out) {
  made_ = 0;
  // A layout the decoder leaves unnamed is taken as the usual one for that many channels, as
  // FFmpeg's command line does.
  AVChannelLayout layout{};
  int error = frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC
                  ? (av_channel_layout_default(&layout, frame.ch_layout.nb_channels), 0)
                  : av_channel_layout_copy(&layout, &frame.ch_layout);
  if (error >= 0 && (swr_ == nullptr || frame.sample_rate != rate_ || frame.format != format_ ||
                     av_channel_layout_compare(&layout, &layout_) != 0)) {
    // Drained before configure() destroys the old context and the frames it holds.
    if (swr_ != nullptr) error = run(nullptr, 0);
    if (error >= 0) error = configure(layout, frame.sample_rate, frame.format);
  }
  av_channel_layout_uninit(&layout);
  if (error >= 0) error = run(frame.extended_data, frame.nb_samples);
  // Set after a failure too: whatever was made before it is still handed out.
  out = made();
  return error;
}

int DecodingResampler::flush(std::span<const std::int16_t>& out) {
  made_ = 0;
  const int error = swr_ != nullptr ? run(nullptr, 0) : 0;
  out = made();
  return error;
}

}  // namespace media

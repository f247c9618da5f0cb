// One owner for each kind of FFmpeg handle the player and the recorder use: a unique_ptr that
// frees it with the function FFmpeg gives for that kind, so no path out of a decode or a take
// leaks or frees twice.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace media {

namespace ffmpeg_handles {
// Closes an opened input, and frees one that was only allocated. avformat_open_input frees the
// context itself when it fails: take it out of its owner for the call (release) and put back
// what the call leaves (null after a failure).
struct CloseInput {
  void operator()(AVFormatContext* format) const noexcept { avformat_close_input(&format); }
};
struct FreeCodecContext {
  void operator()(AVCodecContext* codec) const noexcept { avcodec_free_context(&codec); }
};
struct FreeResampler {
  void operator()(SwrContext* resampler) const noexcept { swr_free(&resampler); }
};
// Frees the frame and drops its reference to the samples it holds.
struct FreeFrame {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
struct FreePacket {
  void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
}  // namespace ffmpeg_handles

using FormatContextPtr = std::unique_ptr<AVFormatContext, ffmpeg_handles::CloseInput>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, ffmpeg_handles::FreeCodecContext>;
using ResamplerPtr = std::unique_ptr<SwrContext, ffmpeg_handles::FreeResampler>;
using FramePtr = std::unique_ptr<AVFrame, ffmpeg_handles::FreeFrame>;
using PacketPtr = std::unique_ptr<AVPacket, ffmpeg_handles::FreePacket>;

}  // namespace media

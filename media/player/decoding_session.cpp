#include "media/player/decoding_session.h"

#include <cstdio>

#include <array>
#include <string_view>
#include <thread>

#include "media/player/failure_reason.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
}

namespace media {

using audio::Frames;

namespace {

// A container may announce a length a little off what its codec gives (a frame or two of
// MP3); only a shortfall beyond this means the media broke off.
constexpr Frames kShortfallAllowance = audio::kRate / 5;

// Constants, not strings built at start-up: a decoder thread left to end by itself may still
// read them while the program exits and destroys its static objects.
constexpr std::string_view kLocalReferenceMessage = "不允许的地址：播放列表不能引用本地文件";
constexpr std::string_view kCancelledMessage = "伴奏的解码已取消";

// The session decoding on this thread, for FFmpeg's log lines.
thread_local DecodingSession* loggingSession = nullptr;

// Names the session decoding on this thread for as long as it lives.
class LoggingScope {
 public:
  explicit LoggingScope(DecodingSession* session) { loggingSession = session; }
  ~LoggingScope() { loggingSession = nullptr; }
  LoggingScope(const LoggingScope&) = delete;
  LoggingScope& operator=(const LoggingScope&) = delete;
};

}  // namespace

DecodingSession::DecodingSession(MediaAddress address, DecodedAudio& audio,
                                 std::chrono::milliseconds networkTimeout,
                                 const std::atomic<bool>& cancelled)
    : address_(std::move(address)),
      audio_(audio),
      networkTimeout_(networkTimeout),
      cancelled_(cancelled),
      network_(address_.kind == MediaAddress::Kind::kNetwork),
      watched_(network_) {}

DecodingSession::~DecodingSession() = default;

int DecodingSession::interrupted(void* opaque) {
  auto& self = *static_cast<DecodingSession*>(opaque);
  if (self.cancelled_.load(std::memory_order_relaxed)) return 1;
  // FFmpeg asks as it starts to wait on a source that may keep it waiting: what was decoded
  // before becomes playable meanwhile. (A regular file never keeps it waiting.)
  if (self.watched_ && self.writer_) self.writer_->hurry();
  // rw_timeout alone lets a server that sends a byte now and then hold us for ever; what counts
  // is whether the media advance.
  if (self.watched_ && Clock::now() - self.lastProgress_ > self.networkTimeout_) {
    self.timedOut_ = true;
    return 1;
  }
  return 0;
}

// Every stream FFmpeg opens for this decode comes through here: a network address itself, and
// whatever a playlist or container opens in turn. The protocol list alone already keeps them
// off local files; this also tells the singer why.
int DecodingSession::openNested(AVFormatContext* format, AVIOContext** pb, const char* url,
                                int flags, AVDictionary** options) {
  auto& self = *static_cast<DecodingSession*>(format->opaque);
  const char* protocol = avio_find_protocol_name(url);
  if (protocol == nullptr || !protocolListed(protocol, kNetworkProtocols)) {
    if (protocol != nullptr && std::string_view(protocol) == "file") self.refusedLocal_ = true;
    return AVERROR(EPERM);
  }
  if (!self.network_) {
    // A local playlist reaching the network: from now on the watchdog counts.
    self.network_ = true;
    self.watched_ = true;
    self.markProgress();
  }
  return self.defaultIoOpen_(format, pb, url, flags, options);
}

void DecodingSession::keepFfmpegLogToSessions() { av_log_set_callback(&DecodingSession::logLine); }

void DecodingSession::logLine(void*, int level, const char* format, va_list arguments) {
  // FFmpeg logs from its own threads too (frame threads of a codec): those lines are dropped.
  if (level > AV_LOG_ERROR || loggingSession == nullptr) return;
  std::array<char, 512> line{};
  std::vsnprintf(line.data(), line.size(), format, arguments);
  std::string text(line.data());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!text.empty()) loggingSession->lastLogLine_ = std::move(text);
}

void DecodingSession::run() {
  const LoggingScope logging(this);
  if (address_.kind == MediaAddress::Kind::kRefused) {
    audio_.finish(address_.error);
    return;
  }
  markProgress();
  if (const int error = open(); error < 0) {
    audio_.finish(openFailure(error));
    return;
  }
  const int end = finishWriting(decode());
  if (cancelled_.load(std::memory_order_relaxed)) {
    audio_.finish(std::string(kCancelledMessage));
  } else if (end == kFull) {
    const std::string kept =
        "只保留了前 " + std::to_string(audio_.available() / audio::kRate / 60) + " 分钟";
    if (audio_.storageFailure().empty()) {
      audio_.finish("伴奏太长：" + kept);
    } else {
      audio_.finish("存放伴奏的临时文件写不下了（" + audio_.storageFailure() + "）：" + kept);
    }
  } else {
    audio_.finish(endFailure(end));
  }
}

int DecodingSession::open() {
  format_.reset(avformat_alloc_context());
  packet_.reset(av_packet_alloc());
  frame_.reset(av_frame_alloc());
  if (format_ == nullptr || packet_ == nullptr || frame_ == nullptr) return AVERROR(ENOMEM);
  format_->interrupt_callback = {&DecodingSession::interrupted, this};
  format_->opaque = this;
  defaultIoOpen_ = format_->io_open;
  format_->io_open = &DecodingSession::openNested;

  AVDictionary* options = nullptr;
  // What this address opens in turn may only use the network.
  av_dict_set(&options, "protocol_whitelist", kNetworkProtocols, 0);
  int error = 0;
  if (address_.kind == MediaAddress::Kind::kLocalFile) {
    error = file_.open(address_.path, format_->interrupt_callback);
    format_->pb = file_.io();
    watched_ = file_.streamLike();
  } else {
    av_dict_set_int(&options, "rw_timeout",
                    std::chrono::duration_cast<std::chrono::microseconds>(networkTimeout_).count(),
                    0);
  }
  if (error >= 0) {
    // avformat_open_input frees the context when it fails, and leaves null behind.
    AVFormatContext* opening = format_.release();
    error = avformat_open_input(&opening, address_.url.c_str(), nullptr, &options);
    format_.reset(opening);
  }
  av_dict_free(&options);
  if (error < 0) return error;
  markProgress();

  if (error = avformat_find_stream_info(format_.get(), nullptr); error < 0) return error;
  markProgress();
  const AVCodec* decoder = nullptr;
  streamIndex_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (streamIndex_ < 0) return streamIndex_;
  for (unsigned i = 0; i < format_->nb_streams; ++i)
    if (static_cast<int>(i) != streamIndex_) format_->streams[i]->discard = AVDISCARD_ALL;

  const AVStream& stream = *format_->streams[streamIndex_];
  codec_.reset(avcodec_alloc_context3(decoder));
  if (codec_ == nullptr) return AVERROR(ENOMEM);
  if (error = avcodec_parameters_to_context(codec_.get(), stream.codecpar); error < 0) return error;
  // The decoder trims the encoder's delay and padding by the packets' timing; keep it on.
  codec_->pkt_timebase = stream.time_base;
  if (error = avcodec_open2(codec_.get(), decoder, nullptr); error < 0) return error;
  // Room for the whole accompaniment is made now, where its length is known, before the writer
  // thread (the only one to append) starts.
  if (format_->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE &&
      stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
    audio_.expect(av_rescale_q(stream.duration, stream.time_base, {1, audio::kRate}));
  }
  const AVCodecDescriptor* descriptor = avcodec_descriptor_get(decoder->id);
  writer_.emplace(audio_, descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSY) != 0,
                  cancelled_);
  return 0;
}

int DecodingSession::finishWriting(int end) {
  const AccompanimentWriter::Outcome written = writer_->finish();
  writer_.reset();
  // What the resampler held is part of the media, also after an error: a failure to give it out
  // is what ended the media then.
  if (written.flushError < 0) end = written.flushError;
  if (!written.kept) end = kFull;
  // Conversion failures are rare; a failure of the media's own data, when there was one, says
  // more about it.
  if (written.errors > 0 && decodeErrors_ == 0) lastDecodeError_ = written.lastError;
  decodeErrors_ += written.errors;
  return end;
}

int DecodingSession::decode() {
  int end = 0;
  while (!cancelled_.load(std::memory_order_relaxed)) {
    end = av_read_frame(format_.get(), packet_.get());
    if (end == AVERROR(EAGAIN)) {
      // Some stream demuxers say "nothing yet" without blocking; wait a little, watched.
      if (interrupted(this)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (end < 0) break;
    markProgress();
    if (packet_->stream_index != streamIndex_) {
      av_packet_unref(packet_.get());
      continue;
    }
    // A demuxer marks a packet corrupt when the file ends inside it: a cut file.
    lastPacketDamaged_ = (packet_->flags & AV_PKT_FLAG_CORRUPT) != 0;
    lastPacketFrames_ = packetFrames(*packet_);
    const int sent = avcodec_send_packet(codec_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (sent < 0) {
      // A damaged packet: silence for its length, so what follows keeps its place, and go on,
      // as FFmpeg's own tools do. A packet the file ends inside has nothing after it.
      const bool kept = decodingFailed(sent);
      lastPacketDamaged_ = true;
      if (!kept) return kFull;
    }
    if (!receiveFrames()) return kFull;
  }
  if (cancelled_.load(std::memory_order_relaxed)) return end;
  // What the decoder still holds is part of the media, also after an error.
  avcodec_send_packet(codec_.get(), nullptr);
  if (!receiveFrames()) return kFull;
  return end;
}

bool DecodingSession::receiveFrames() {
  for (;;) {
    const int error = avcodec_receive_frame(codec_.get(), frame_.get());
    if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return true;
    // The frame of the packet just sent failed.
    if (error < 0) return decodingFailed(error);
    if (!writer_->write(*frame_)) return false;
  }
}

bool DecodingSession::decodingFailed(int error) {
  ++decodeErrors_;
  lastDecodeError_ = error;
  return lastPacketDamaged_ || writer_->writeSilence(lastPacketFrames_);
}

Frames DecodingSession::packetFrames(const AVPacket& packet) const {
  if (packet.duration <= 0) return 0;
  return av_rescale_q(packet.duration, format_->streams[streamIndex_]->time_base,
                      {1, audio::kRate});
}

bool DecodingSession::endedShort() const {
  // A length guessed from the bit rate says nothing.
  if (format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return false;
  const AVStream& stream = *format_->streams[streamIndex_];
  if (stream.duration == AV_NOPTS_VALUE || stream.duration <= 0) return false;
  const Frames announced = av_rescale_q(stream.duration, stream.time_base, {1, audio::kRate});
  return audio_.available() + kShortfallAllowance < announced;
}

std::string DecodingSession::openFailure(int error) const {
  const bool local = address_.kind == MediaAddress::Kind::kLocalFile && !network_;
  if (cancelled_.load(std::memory_order_relaxed)) return std::string(kCancelledMessage);
  if (timedOut_ || error == AVERROR(ETIMEDOUT)) return timeoutReason(local);
  if (refusedLocal_) return std::string(kLocalReferenceMessage);
  return failureReason(FailureStage::kOpening, error, lastLogLine_, local);
}

std::string DecodingSession::endFailure(int end) const {
  const bool local = address_.kind == MediaAddress::Kind::kLocalFile && !network_;
  if (refusedLocal_) return std::string(kLocalReferenceMessage);
  if (timedOut_ || end == AVERROR(ETIMEDOUT)) return timeoutReason(local);
  if (end < 0 && end != AVERROR_EOF) return brokenOff(end);
  // Some protocols report a failed read as the end of the stream; the error stays on the pb.
  if (format_->pb != nullptr && format_->pb->error < 0 && format_->pb->error != AVERROR_EOF)
    return brokenOff(format_->pb->error);
  if (audio_.available() == 0 || lastPacketDamaged_ || endedShort())
    return brokenOff(decodeErrors_ > 0 ? lastDecodeError_ : AVERROR_INVALIDDATA);
  return {};
}

std::string DecodingSession::brokenOff(int error) const {
  const bool local = address_.kind == MediaAddress::Kind::kLocalFile && !network_;
  if (audio_.available() == 0) {
    // Opened, but nothing in it plays.
    return failureReason(FailureStage::kOpening, error, lastLogLine_, local);
  }
  return failureReason(FailureStage::kBreaking, error, {}, local);
}

}  // namespace media

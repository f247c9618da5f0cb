#include "media/player/failure_reason.h"

#include <array>
#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

namespace media {

namespace {

std::string errorText(int error) {
  std::array<char, AV_ERROR_MAX_STRING_SIZE> text{};
  av_strerror(error, text.data(), text.size());
  return text.data();
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The plain reason for what FFmpeg reports; empty if there is none better than its own text.
std::string plainReason(FailureStage stage, int error, std::string_view line, bool local) {
  // FFmpeg's TCP code reports a failed lookup only in its log, as a plain I/O error.
  if (contains(line, "Failed to resolve hostname"))
    return "找不到这个服务器（网址里的主机名不存在）";
  switch (error) {
    case AVERROR(ENOENT):
      return local ? "找不到这个文件" : "服务器上没有这个文件";
    case AVERROR(EACCES):
    case AVERROR(EPERM):
      return "没有读这个文件的权限";
    case AVERROR(EISDIR):
      return "这是一个文件夹，不是声音文件";
    case AVERROR(ECONNREFUSED):
      return "服务器拒绝连接";
    case AVERROR(ETIMEDOUT):
      return local ? "文件一直没有送来数据" : "服务器没有响应";
    case AVERROR(EHOSTUNREACH):
    case AVERROR(ENETUNREACH):
      return "连不上这个服务器（网络不通）";
    case AVERROR_HTTP_FORBIDDEN:
      return "服务器不让访问这个文件";
    case AVERROR_HTTP_NOT_FOUND:
      return "服务器上没有这个文件";
    case AVERROR_HTTP_UNAUTHORIZED:
      return "服务器要求登录才能访问";
    case AVERROR_HTTP_BAD_REQUEST:
    case AVERROR_HTTP_OTHER_4XX:
      return "服务器拒绝了这个请求";
    case AVERROR_HTTP_SERVER_ERROR:
      return "服务器出错了，请稍后再试";
    case AVERROR_STREAM_NOT_FOUND:
      return "这个文件里没有声音";
    case AVERROR_DECODER_NOT_FOUND:
      return "不支持这种声音格式";
    case AVERROR_INVALIDDATA:
      return stage == FailureStage::kOpening ? "这不是声音文件，或者是不认识的格式"
                                             : "伴奏的数据损坏了";
    case AVERROR(EINVAL):
      // What FFmpeg's demuxers say of a file that only looks like their format.
      return stage == FailureStage::kOpening ? "这不是声音文件，或者文件坏了" : "伴奏的数据损坏了";
    case AVERROR_EOF:
      return stage == FailureStage::kOpening ? "这个文件是空的，或者只有开头" : "伴奏的数据不完整";
    default:
      break;
  }
  if (stage == FailureStage::kBreaking) return "伴奏的数据损坏了，或者连接断了";
  return {};
}

}  // namespace

std::string timeoutReason(bool local) {
  return local ? "读取超时：这个文件一直没有送来数据" : "网络超时：服务器没有响应";
}

std::string failureReason(FailureStage stage, int error, std::string_view line, bool local) {
  // The code's own text, unless it says less than the line FFmpeg logged with it.
  const bool vague = error == 0 || error == AVERROR(EIO) || error == AVERROR(EINVAL);
  std::string library = error < 0 ? errorText(error) : std::string();
  if (!line.empty() && (vague || contains(line, "Failed to resolve hostname")))
    library = std::string(line);
  std::string reason = plainReason(stage, error, line, local);
  if (stage == FailureStage::kOpening) {
    reason = "无法打开伴奏" + (reason.empty() ? std::string() : "：" + reason);
  } else {
    reason = "伴奏中断了，只放得出前面解码出的部分：" + reason;
  }
  if (!library.empty()) reason += "（" + library + "）";
  return reason;
}

}  // namespace media

// The reasons a singer reads for the common failures: plain Chinese first, FFmpeg's own text
// after it in parentheses.
#include "media/player/failure_reason.h"

#include <gtest/gtest.h>

#include <cerrno>

extern "C" {
#include <libavutil/error.h>
}

namespace media {
namespace {

// Each row calls failureReason once and compares the whole string, full-width brackets included,
// so any change of wording on either side fails here. The stage picks the opening words:
// AVERROR_INVALIDDATA stands in the table twice, and only the kBreaking row says that the part
// decoded so far still plays.
TEST(FailureReason, CommonFailuresHaveAPlainReasonAndKeepTheLibrarysText) {
  constexpr auto kOpening = FailureStage::kOpening;
  constexpr auto kBreaking = FailureStage::kBreaking;
  const struct {
    FailureStage stage;
    int error;
    // When this is not empty it takes the place of the error code's own text in the brackets. The
    // EIO row shows it: the reason quotes the hostname message and nothing about input or output.
    const char* line;
    // True in the rows about files on this machine, false in those about a server.
    bool local;
    const char* reason;
  } cases[] = {
      {kOpening, AVERROR(ENOENT), "", true,
       "无法打开伴奏：找不到这个文件（No such file or directory）"},
      {kOpening, AVERROR(EACCES), "", true,
       "无法打开伴奏：没有读这个文件的权限（Permission denied）"},
      {kOpening, AVERROR(EISDIR), "", true,
       "无法打开伴奏：这是一个文件夹，不是声音文件（Is a directory）"},
      {kOpening, AVERROR_INVALIDDATA, "", true,
       "无法打开伴奏：这不是声音文件，或者是不认识的格式（Invalid data found when processing "
       "input）"},
      {kOpening, AVERROR_STREAM_NOT_FOUND, "", true,
       "无法打开伴奏：这个文件里没有声音（Stream not found）"},
      {kOpening, AVERROR(EIO),
       "Failed to resolve hostname nowhere.invalid: Name or service not known", false,
       "无法打开伴奏：找不到这个服务器（网址里的主机名不存在）（Failed to resolve hostname "
       "nowhere.invalid: Name or service not known）"},
      {kOpening, AVERROR(ECONNREFUSED), "", false,
       "无法打开伴奏：服务器拒绝连接（Connection refused）"},
      {kOpening, AVERROR(ETIMEDOUT), "", false,
       "无法打开伴奏：服务器没有响应（Connection timed out）"},
      {kOpening, AVERROR_HTTP_FORBIDDEN, "", false,
       "无法打开伴奏：服务器不让访问这个文件（Server returned 403 Forbidden (access denied)）"},
      {kOpening, AVERROR_HTTP_NOT_FOUND, "", false,
       "无法打开伴奏：服务器上没有这个文件（Server returned 404 Not Found）"},
      {kOpening, AVERROR_HTTP_SERVER_ERROR, "", false,
       "无法打开伴奏：服务器出错了，请稍后再试（Server returned 5XX Server Error reply）"},
      {kBreaking, AVERROR_INVALIDDATA, "", true,
       "伴奏中断了，只放得出前面解码出的部分：伴奏的数据损坏了（Invalid data found when processing "
       "input）"},
  };
  for (const auto& c : cases) {
    // All rows share one EXPECT_EQ, so the trace tells which of them failed.
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(failureReason(c.stage, c.error, c.line, c.local), c.reason);
  }
}

}  // namespace
}  // namespace media

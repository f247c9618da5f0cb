/*
 * Turns a device notice into the Chinese sentence to show, or an empty string when there is
 * nothing to say. recordingNoticeText() words two cases itself and leaves the others to
 * deviceNoticeText().
 */
#include "media/player/device_notice_text.h"

namespace media {

QString deviceNoticeText(audio::DeviceNotice notice) {
  switch (notice) {
    case audio::DeviceNotice::kNone:
      return {};
    case audio::DeviceNotice::kConnecting:
      return QStringLiteral("正在连接声音服务器……");
    case audio::DeviceNotice::kNoServer:
      return QStringLiteral("找不到声音服务器，正在等它出现……");
    case audio::DeviceNotice::kLost:
      return QStringLiteral(
          "和声音服务器的连接断了，正在重新连接……伴奏和录音已一起停下，连上后从停下的地方接着来。");
    case audio::DeviceNotice::kNotAnswering:
      return QStringLiteral(
          "声音服务器没有响应，伴奏和录音已一起停下，等它恢复后从停下的地方接着来……");
    case audio::DeviceNotice::kAlignmentUnsure:
      return QStringLiteral(
          "这个声音服务器报的时间不准，录音可能和伴奏对不齐。请让本程序直接连接 PipeWire，"
          "不要经过它的 PulseAudio 兼容层。");
  }
  // Reached only by a value that no case names; without a default label, compilers can warn about
  // an enumerator left out.
  return {};
}

QString recordingNoticeText(audio::DeviceNotice notice) {
  switch (notice) {
    // In these two cases recording has not begun, so the text says it starts once connected.
    case audio::DeviceNotice::kConnecting:
      return QStringLiteral("正在连接声音服务器……还没有在录音，连上后才开始录。");
    case audio::DeviceNotice::kNoServer:
      return QStringLiteral("找不到声音服务器，还没有在录音：正在等它出现，它出现后才开始录。");
    default:
      return deviceNoticeText(notice);
  }
}

}  // namespace media

// What an accompaniment address names, as FFmpeg is to open it: a local file, a network stream,
// or an address refused with a reason. Which protocols each may use lives here too, so that a
// crafted playlist or stream can never reach local files or pipes.
#pragma once

#include <string>
#include <string_view>

namespace media {

struct MediaAddress {
  enum class Kind { kLocalFile, kNetwork, kRefused };

  Kind kind = Kind::kRefused;
  // For FFmpeg: "file:" and the absolute path, or the network address as given.
  std::string url;
  // kLocalFile: the absolute path, percent-escapes and "~" resolved.
  std::string path;
  // kRefused: why, in Chinese, for the player's face.
  std::string error;
  // The address as the player's face shows it: the path of a local file (a "file://" address
  // decoded), else the address as typed, without surrounding blanks or quotes.
  std::string shown;
};

// The only protocol a local file is opened with.
inline constexpr char kFileProtocols[] = "file";
// The protocols a network address may use, and everything that any address opens in turn
// (playlist entries, segments, keys, redirects). Never file, pipe, data, concat, subfile, cache
// and the like, which would let a remote playlist read this computer's files.
inline constexpr char kNetworkProtocols[] =
    "http,https,tls,tcp,udp,rtp,srtp,rtmp,rtmps,rtmpt,rtmpts,ffrtmphttp,hls,crypto,httpproxy,"
    "mmsh,mmst,ftp,srt";

// Any thread. Interprets an address as the singer typed it: an absolute or relative path
// (relative to the current folder), "~/…" or "~user/…", "file://…" with percent-escapes, or a
// network address FFmpeg opens (http, https, HLS, RTSP, RTMP, …). Surrounding blanks are ignored
// at both ends (Unicode spaces and the invisible marks a paste brings along too), and so is one
// pair of quotes around it ('…' or "…", as a terminal or a file manager's "copy path" puts
// them).
MediaAddress resolveMediaAddress(std::string_view text);

// Any thread. Whether `protocol` (FFmpeg's name, e.g. "file", "https") is one of `list`, a
// comma-separated list as above.
bool protocolListed(std::string_view protocol, std::string_view list);

}  // namespace media

#include "media/player/media_address.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

extern "C" {
#include <libavformat/avio.h>
}

#include "media/home_folder.h"

namespace media {

namespace {

// Helpers FFmpeg uses inside other protocols; an address does not start with them on its own.
constexpr std::string_view kInnerProtocols = "crypto,httpproxy,ffrtmphttp";
// Stream addresses read by FFmpeg's demuxers themselves rather than by a protocol.
constexpr std::string_view kDemuxerSchemes = "rtsp,rtsps";

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The length of the blank that `text` starts with, or 0. Besides ASCII blanks: the no-break and
// typographic spaces, the ideographic space a Chinese input method types, and the invisible
// marks that copying from web pages and file dialogs puts around a path (zero-width spaces,
// direction marks and embeddings, the byte-order mark).
std::size_t leadingBlank(std::string_view text) {
  if (text.empty()) return 0;
  if (std::string_view(" \t\r\n\f\v").find(text[0]) != std::string_view::npos) return 1;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  if (byte(0) == 0xC2 && text.size() >= 2 && (byte(1) == 0xA0 || byte(1) == 0x85)) return 2;
  if (text.size() < 3) return 0;
  const char32_t c = (char32_t{byte(0)} << 16) | (char32_t{byte(1)} << 8) | byte(2);
  const bool blank = c == 0xE19A80 ||                     // U+1680
                     (c >= 0xE28080 && c <= 0xE2808F) ||  // U+2000–U+200F
                     (c >= 0xE280A8 && c <= 0xE280AF) ||  // U+2028–U+202F
                     c == 0xE2819F || c == 0xE281A0 ||    // U+205F, U+2060
                     c == 0xE38080 ||                     // U+3000
                     c == 0xEFBBBF;                       // U+FEFF
  return blank ? 3 : 0;
}

// The length of the blank that `text` ends with, or 0.
std::size_t trailingBlank(std::string_view text) {
  for (std::size_t n = 1; n <= std::min<std::size_t>(3, text.size()); ++n)
    if (leadingBlank(text.substr(text.size() - n)) == n) return n;
  return 0;
}

std::string_view trimmed(std::string_view text) {
  while (const std::size_t n = leadingBlank(text)) text.remove_prefix(n);
  while (const std::size_t n = trailingBlank(text)) text.remove_suffix(n);
  return text;
}

// Without one pair of matching quotes around it, and the blanks inside them.
std::string_view unquoted(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front())
    return trimmed(text.substr(1, text.size() - 2));
  return text;
}

// The scheme of "scheme:rest" (letters, digits, + - .), or empty. One letter is not a scheme.
std::string_view schemeOf(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  std::size_t n = 1;
  while (n < text.size() && (std::isalnum(static_cast<unsigned char>(text[n])) || text[n] == '+' ||
                             text[n] == '-' || text[n] == '.'))
    ++n;
  if (n < 2 || n >= text.size() || text[n] != ':') return {};
  return text.substr(0, n);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%20" to " "; a '%' not followed by two hex digits stays as it is.
std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// "~" and "~/x" to the home folder, "~user/x" to that user's; anything else unchanged.
std::string tildeExpanded(std::string_view path) {
  if (path.empty() || path[0] != '~') return std::string(path);
  const auto slash = path.find('/');
  const std::string home =
      homeFolder(path.substr(1, slash == std::string_view::npos ? path.npos : slash - 1));
  if (home.empty()) return std::string(path);
  return slash == std::string_view::npos ? home : home + std::string(path.substr(slash));
}

MediaAddress refused(std::string error) {
  return {.kind = MediaAddress::Kind::kRefused, .error = std::move(error)};
}

MediaAddress localFile(std::string path) {
  if (path.empty()) return refused("不允许的地址：地址里没有文件路径");
  path = tildeExpanded(path);
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (!error) path = absolute.string();
  return {.kind = MediaAddress::Kind::kLocalFile, .url = "file:" + path, .path = path};
}

// "file:///a/b%20c", "file://localhost/a", "file:/a" and "file:a" (relative).
MediaAddress fileUrl(std::string_view text, std::string_view rest) {
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    const std::string host = lowered(rest.substr(0, slash));
    if (!host.empty() && host != "localhost")
      return refused("不允许的地址：不能打开别的电脑上的文件“" + std::string(text) + "”");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  return localFile(percentDecoded(rest));
}

bool isNetworkScheme(const std::string& scheme) {
  if (protocolListed(scheme, kDemuxerSchemes)) return true;
  if (scheme.find('+') == std::string::npos)
    return protocolListed(scheme, kNetworkProtocols) && !protocolListed(scheme, kInnerProtocols);
  // Nested schemes such as "hls+https" or "crypto+http": every part must be allowed.
  for (std::size_t from = 0; from <= scheme.size();) {
    const auto plus = std::min(scheme.find('+', from), scheme.size());
    if (!protocolListed(std::string_view(scheme).substr(from, plus - from), kNetworkProtocols))
      return false;
    from = plus + 1;
  }
  return true;
}

// An address without surrounding blanks and quotes.
MediaAddress resolveTrimmed(std::string_view text) {
  if (text.empty()) return refused("没有伴奏地址");

  const std::string_view schemeText = schemeOf(text);
  if (schemeText.empty()) return localFile(std::string(text));
  const std::string scheme = lowered(schemeText);
  const std::string_view rest = text.substr(schemeText.size() + 1);

  if (scheme == "file") return fileUrl(text, rest);
  if (isNetworkScheme(scheme))
    return {.kind = MediaAddress::Kind::kNetwork, .url = scheme + ":" + std::string(rest)};

  // "smb://…", or one of FFmpeg's own protocols (data:, pipe:, concat:, …): refused. Anything
  // else with a colon ("Track 1: Intro.mp3") is a file name.
  const char* protocol = avio_find_protocol_name(std::string(text).c_str());
  const bool ffmpegProtocol = protocol != nullptr && std::string_view(protocol) != "file";
  if (rest.substr(0, 2) == "//" || ffmpegProtocol)
    return refused("不允许的地址：不支持“" + scheme + ":”这种地址");
  return localFile(std::string(text));
}

}  // namespace

bool protocolListed(std::string_view protocol, std::string_view list) {
  if (protocol.empty()) return false;
  for (std::size_t from = 0; from <= list.size();) {
    const auto comma = std::min(list.find(',', from), list.size());
    if (list.substr(from, comma - from) == protocol) return true;
    from = comma + 1;
  }
  return false;
}

MediaAddress resolveMediaAddress(std::string_view typed) {
  const std::string_view text = unquoted(trimmed(typed));
  MediaAddress address = resolveTrimmed(text);
  address.shown = address.kind == MediaAddress::Kind::kLocalFile ? address.path : std::string(text);
  return address;
}

}  // namespace media

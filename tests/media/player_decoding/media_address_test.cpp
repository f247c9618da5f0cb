// Reading addresses: what is a local file (and which), what goes to the network, and what is
// refused because it would let FFmpeg read pipes, inline data or other machines' files.
#include "media/player/media_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "media/player/decoder.h"
#include "tests/media/player_decoding/media_fixture.h"
#include "tests/support/temporary_folder.h"

namespace media {
namespace {

using Kind = MediaAddress::Kind;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Changes the current folder for the life of the object.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::filesystem::path& folder)
      : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedCurrentFolder() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

struct Case {
  const char* typed;
  Kind kind;
  // kLocalFile: the path, where "~" is the home folder and "." the current one; kNetwork: the
  // URL; kRefused: a part of the message.
  const char* expected;
};

TEST(MediaAddress, TellsFilesFromNetworkAddressesAndRefusesTheRest) {
  const test_support::TemporaryFolder home;
  const test_support::TemporaryFolder current;
  const ScopedEnv setHome("HOME", home.path().string());
  const ScopedCurrentFolder setCurrent(current.path());
  const std::string here = std::filesystem::current_path().string();

  const Case cases[] = {
      {"/music/song.mp3", Kind::kLocalFile, "/music/song.mp3"},
      {"  /music/song.mp3 \n", Kind::kLocalFile, "/music/song.mp3"},
      // Blanks a paste brings along, at either end: a no-break space, an ideographic space, a
      // zero-width space, a left-to-right embedding, a byte-order mark, a tab.
      {"\u00a0/music/song.mp3", Kind::kLocalFile, "/music/song.mp3"},
      {"/music/song.mp3\u00a0", Kind::kLocalFile, "/music/song.mp3"},
      {"\u3000/music/伴奏.mp3\u3000", Kind::kLocalFile, "/music/伴奏.mp3"},
      {"\u200b\u202a/music/song.mp3\u202c", Kind::kLocalFile, "/music/song.mp3"},
      {"\ufeff\t/music/song.mp3", Kind::kLocalFile, "/music/song.mp3"},
      {"\u00a0'/music/my song.mp3'\u3000", Kind::kLocalFile, "/music/my song.mp3"},
      {" \u00a0https://example.com/a.mp3", Kind::kNetwork, "https://example.com/a.mp3"},
      // Blanks inside a name stay, and a character that merely ends in the same bytes is kept.
      {"/music/my\u3000song.mp3", Kind::kLocalFile, "/music/my\u3000song.mp3"},
      {"/music/歌\u00e0", Kind::kLocalFile, "/music/歌\u00e0"},
      {"\u3000\u00a0", Kind::kRefused, "没有伴奏地址"},
      // Quotes from a terminal or a file manager's "copy path".
      {"'/music/my song.mp3'", Kind::kLocalFile, "/music/my song.mp3"},
      {" \"/music/my song.mp3\" ", Kind::kLocalFile, "/music/my song.mp3"},
      {"'file:///music/my%20song.mp3'", Kind::kLocalFile, "/music/my song.mp3"},
      {"\"https://example.com/a.mp3\"", Kind::kNetwork, "https://example.com/a.mp3"},
      {"'/music/it's.mp3\"", Kind::kLocalFile, "./'/music/it's.mp3\""},
      {"\"\"", Kind::kRefused, "没有伴奏地址"},
      {"song.mp3", Kind::kLocalFile, "./song.mp3"},
      {"sub/../song.mp3", Kind::kLocalFile, "./sub/../song.mp3"},
      {"~", Kind::kLocalFile, "~"},
      {"~/伴奏/歌.mp3", Kind::kLocalFile, "~/伴奏/歌.mp3"},
      {"~nosuchuser12345/a.mp3", Kind::kLocalFile, "./~nosuchuser12345/a.mp3"},
      {"file:///music/my%20song%E4%BC%B4.mp3", Kind::kLocalFile, "/music/my song伴.mp3"},
      {"FILE://localhost/music/a.mp3", Kind::kLocalFile, "/music/a.mp3"},
      {"file:/music/100%.mp3", Kind::kLocalFile, "/music/100%.mp3"},
      {"file:song.mp3", Kind::kLocalFile, "./song.mp3"},
      // A colon in a file name does not make it an address.
      {"Track 1: Intro.mp3", Kind::kLocalFile, "./Track 1: Intro.mp3"},
      {"intro:part.mp3", Kind::kLocalFile, "./intro:part.mp3"},
      // FFmpeg's own syntax is a file name here, never its subfile protocol.
      {"subfile,,0,10,:/etc/passwd", Kind::kLocalFile, "./subfile,,0,10,:/etc/passwd"},
      {"http://example.com/a.mp3", Kind::kNetwork, "http://example.com/a.mp3"},
      {"HTTPS://example.com/a.mp3?x=1", Kind::kNetwork, "https://example.com/a.mp3?x=1"},
      {"https://example.com/live.m3u8", Kind::kNetwork, "https://example.com/live.m3u8"},
      {"hls+http://example.com/a.m3u8", Kind::kNetwork, "hls+http://example.com/a.m3u8"},
      {"rtsp://example.com/stream", Kind::kNetwork, "rtsp://example.com/stream"},
      {"rtmp://example.com/live/x", Kind::kNetwork, "rtmp://example.com/live/x"},
      {"udp://239.0.0.1:1234", Kind::kNetwork, "udp://239.0.0.1:1234"},
      {"", Kind::kRefused, "没有伴奏地址"},
      {"   ", Kind::kRefused, "没有伴奏地址"},
      {"file://otherhost/music/a.mp3", Kind::kRefused, "别的电脑上的文件"},
      {"data:audio/wav;base64,UklGRg==", Kind::kRefused, "“data:”"},
      {"pipe:0", Kind::kRefused, "“pipe:”"},
      {"concat:/a.mp3|/b.mp3", Kind::kRefused, "“concat:”"},
      {"cache:http://example.com/a.mp3", Kind::kRefused, "“cache:”"},
      {"crypto+file:///etc/passwd", Kind::kRefused, "“crypto+file:”"},
      {"hls+file:///tmp/a.m3u8", Kind::kRefused, "“hls+file:”"},
      {"httpproxy://example.com", Kind::kRefused, "“httpproxy:”"},
      {"smb://server/share/a.mp3", Kind::kRefused, "“smb:”"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const MediaAddress address = resolveMediaAddress(c.typed);
    ASSERT_EQ(address.kind, c.kind);
    std::string expected = c.expected;
    if (expected.starts_with("~")) expected = home.path().string() + expected.substr(1);
    if (expected.starts_with("./")) expected = here + expected.substr(1);
    switch (c.kind) {
      case Kind::kLocalFile:
        EXPECT_EQ(address.path, expected);
        EXPECT_EQ(address.url, "file:" + expected);
        // The face shows the path, a file:// address decoded.
        EXPECT_EQ(address.shown, expected);
        break;
      case Kind::kNetwork:
        EXPECT_EQ(address.url, expected);
        // The face shows the address as typed, without what surrounds it.
        EXPECT_TRUE(std::equal(address.shown.begin(), address.shown.end(), expected.begin(),
                               expected.end(),
                               [](char a, char b) {
                                 return std::tolower(static_cast<unsigned char>(a)) ==
                                        std::tolower(static_cast<unsigned char>(b));
                               }))
            << address.shown;
        break;
      case Kind::kRefused:
        EXPECT_THAT(address.error, HasSubstr(expected));
        break;
    }
  }
}

TEST(MediaAddress, NetworkProtocolsNeverReachLocalFilesOrPipes) {
  for (const char* protocol :
       {"file", "pipe", "data", "concat", "concatf", "subfile", "cache", "async", "unix", "fd"})
    EXPECT_FALSE(protocolListed(protocol, kNetworkProtocols)) << protocol;
  for (const char* protocol : {"http", "https", "tls", "tcp", "hls", "crypto"})
    EXPECT_TRUE(protocolListed(protocol, kNetworkProtocols)) << protocol;
  // Whole names only.
  EXPECT_FALSE(protocolListed("htt", kNetworkProtocols));
  EXPECT_FALSE(protocolListed("", kNetworkProtocols));
}

// The forms a singer types all reach the same file and decode the same.
TEST(DecoderAddresses, EveryFormOfALocalAddressDecodesTheFile) {
  const test_support::TemporaryFolder home;
  const ScopedEnv setHome("HOME", home.path().string());
  std::filesystem::create_directories(home / "伴 奏");
  const auto file =
      testing::makeMedia(home / "伴 奏" / "歌 1.wav", 2, 48000, 0.5, "-c:a pcm_s16le");
  const std::vector<std::int16_t> reference = testing::referencePcm(file.string());
  const ScopedCurrentFolder setCurrent(home / "伴 奏");

  for (const std::string& typed :
       {file.string(), " \u00a0" + file.string() + "\u3000", std::string("歌 1.wav"),
        std::string("./歌 1.wav"), std::string("~/伴 奏/歌 1.wav"),
        "file://" + home.path().string() + "/%E4%BC%B4%20%E5%A5%8F/%E6%AD%8C%201.wav"}) {
    SCOPED_TRACE(typed);
    auto audio = std::make_shared<DecodedAudio>();
    {
      Decoder decoder(typed, audio);
      ASSERT_TRUE(testing::waitFinished(*audio, std::chrono::seconds(30)));
    }
    EXPECT_EQ(audio->error(), "");
    EXPECT_TRUE(testing::contents(*audio) == reference);
  }
}

TEST(DecoderAddresses, AMissingOrRefusedAddressFinishesWithTheReason) {
  const test_support::TemporaryFolder folder;
  const struct {
    std::string typed;
    std::string message;
  } cases[] = {
      {(folder / "没有.mp3").string(), "无法打开伴奏：找不到这个文件（No such file or directory）"},
      {folder.path().string(), "无法打开伴奏：这是一个文件夹，不是声音文件（Is a directory）"},
      {"pipe:0", "不允许的地址："},
      {"", "没有伴奏地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto audio = std::make_shared<DecodedAudio>();
    Decoder decoder(c.typed, audio);
    ASSERT_TRUE(testing::waitFinished(*audio, std::chrono::seconds(30)));
    EXPECT_THAT(audio->error(), StartsWith(c.message));
    EXPECT_EQ(audio->available(), 0);
  }
}

}  // namespace
}  // namespace media

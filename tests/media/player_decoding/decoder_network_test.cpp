// Decoding from the network: files served over loopback HTTP decode as they do from disk; a dead,
// dripping or refusing server ends with a message within the timeout; a playlist can never make
// the decoder read a local file; and a Decoder being destroyed lets go at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "media/player/decoder.h"
#include "tests/media/player_decoding/loopback_http_fixture.h"
#include "tests/media/player_decoding/media_fixture.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/wait_until.h"

namespace media {
namespace {

using audio::Frames;
using std::chrono::milliseconds;
using test_support::TemporaryFolder;
using testing::contents;
using testing::frameCount;
using ::testing::HasSubstr;
using testing::LoopbackHttpServer;
using testing::makeMedia;
using testing::readFile;
using testing::referencePcm;
using testing::slice;
using ::testing::StartsWith;

constexpr milliseconds kTimeout{1000};
// Long enough for the slowest case (a timeout under the sanitizers), short of a hang.
constexpr milliseconds kFinishLimit{15000};
// A byte this often keeps a read timeout from ever firing, though the media never advance.
constexpr milliseconds kDripInterval{250};
const std::string kTimeoutMessage = "网络超时：服务器没有响应";
const std::string kLocalFileRefused = "不允许的地址：播放列表不能引用本地文件";

std::shared_ptr<DecodedAudio> decode(const std::string& url) {
  auto audio = std::make_shared<DecodedAudio>();
  Decoder decoder(url, audio, {.networkTimeout = kTimeout});
  EXPECT_TRUE(testing::waitFinished(*audio, kFinishLimit)) << url;
  return audio;
}

// A loopback port where nothing listens.
int closedPort() {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(probe, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

TEST(DecoderNetwork, FilesServedOverHttpDecodeAsFromDisk) {
  TemporaryFolder folder;
  LoopbackHttpServer server;
  for (const auto& [name, encoding] :
       {std::pair{"a.wav", "-c:a pcm_s16le"}, std::pair{"a.mp3", "-c:a libmp3lame"}}) {
    SCOPED_TRACE(name);
    const auto file = makeMedia(folder / name, 2, 44100, 1.5, encoding);
    server.serve(std::string("/") + name, readFile(file));
    const auto audio = decode(server.url(std::string("/") + name));
    EXPECT_EQ(audio->error(), "");
    EXPECT_TRUE(contents(*audio) == referencePcm(file.string()));
  }
}

TEST(DecoderNetwork, AServerThatRefusesOrFailsGivesItsReason) {
  LoopbackHttpServer server;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/a.mp3";
  const std::string missing = server.url("/missing.mp3");
  for (const auto& [url, message] :
       {std::pair{refused, std::string("无法打开伴奏：服务器拒绝连接（Connection refused）")},
        std::pair{
            missing,
            std::string("无法打开伴奏：服务器上没有这个文件（Server returned 404 Not Found）")}}) {
    SCOPED_TRACE(url);
    const auto audio = decode(url);
    EXPECT_EQ(audio->error(), message);
    EXPECT_EQ(audio->available(), 0);
  }
}

TEST(DecoderNetwork, AConnectionCutShortKeepsWhatArrived) {
  TemporaryFolder folder;
  LoopbackHttpServer server;
  const auto file = makeMedia(folder / "a.wav", 2, 48000, 2.0, "-c:a pcm_s16le");
  const std::string bytes = readFile(file);
  server.serve("/a.wav", bytes, "audio/wav", bytes.size() / 2);
  const auto audio = decode(server.url("/a.wav"));
  EXPECT_THAT(audio->error(), StartsWith("伴奏中断了，"));
  const std::vector<std::int16_t> whole = referencePcm(file.string());
  EXPECT_GT(audio->available(), frameCount(whole) * 2 / 5);
  ASSERT_LT(audio->available(), frameCount(whole));
  EXPECT_TRUE(contents(*audio) == slice(whole, 0, audio->available()));
}

TEST(DecoderNetwork, ASilentServerTimesOut) {
  LoopbackHttpServer server;
  server.beSilent();
  const auto audio = decode(server.url("/a.mp3"));
  EXPECT_EQ(audio->error(), kTimeoutMessage);
  EXPECT_EQ(audio->available(), 0);
  EXPECT_TRUE(server.waitAllClosed(milliseconds(2000)));
}

// The server sends a byte now and then, so no single read ever waits long, but the media never
// advance: before the headers are complete, or after the first second of audio.
TEST(DecoderNetwork, ADrippingServerTimesOutAndKeepsWhatDecoded) {
  TemporaryFolder folder;
  const auto file = makeMedia(folder / "a.wav", 2, 48000, 3.0, "-c:a pcm_s16le");
  const std::string bytes = readFile(file);
  const std::vector<std::int16_t> whole = referencePcm(file.string());
  const struct {
    const char* name;
    std::size_t prefix;
    Frames atLeast;
  } cases[] = {{"from the first byte", 0, 0},
               {"after a second of audio", bytes.size() / 3, audio::kRate / 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.serve("/a.wav", bytes, "audio/wav");
    server.drip(c.prefix, kDripInterval);
    const auto audio = decode(server.url("/a.wav"));
    EXPECT_EQ(audio->error(), kTimeoutMessage);
    EXPECT_GE(audio->available(), c.atLeast);
    EXPECT_TRUE(contents(*audio) == slice(whole, 0, audio->available()));
  }
}

// A playlist naming a local file, whether the playlist comes from the network or from disk,
// is refused and nothing of that file is played; one naming network segments plays.
TEST(DecoderNetwork, PlaylistsReachOnlyTheNetwork) {
  TemporaryFolder folder;
  LoopbackHttpServer server;
  const auto secret = makeMedia(folder / "secret.wav", 2, 48000, 1.0, "-c:a pcm_s16le");
  const auto segment = makeMedia(folder / "seg0.ts", 2, 48000, 1.0, "-c:a mp2 -f mpegts");
  server.serve("/seg0.ts", readFile(segment), "video/mp2t");
  const auto playlist = [](const std::string& entry) {
    return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n"
           "#EXTINF:1.0,\n" +
           entry + "\n#EXT-X-ENDLIST\n";
  };
  const std::string kPlaylistType = "application/vnd.apple.mpegurl";
  server.serve("/remote.m3u8", playlist("seg0.ts"), kPlaylistType);
  server.serve("/to-file-url.m3u8", playlist("file://" + secret.string()), kPlaylistType);
  server.serve("/to-file.m3u8", playlist("file:" + secret.string()), kPlaylistType);
  testing::writeFile(folder / "relative.m3u8", playlist("secret.wav"));
  testing::writeFile(folder / "absolute.m3u8", playlist("file://" + secret.string()));
  testing::writeFile(folder / "mixed.m3u8", playlist(server.url("/seg0.ts")));

  for (const std::string& address :
       {server.url("/to-file-url.m3u8"), server.url("/to-file.m3u8"),
        (folder / "relative.m3u8").string(), (folder / "absolute.m3u8").string()}) {
    SCOPED_TRACE(address);
    const auto audio = decode(address);
    EXPECT_EQ(audio->error(), kLocalFileRefused);
    EXPECT_EQ(audio->available(), 0);
  }
  for (const std::string& address :
       {server.url("/remote.m3u8"), (folder / "mixed.m3u8").string()}) {
    SCOPED_TRACE(address);
    const auto audio = decode(address);
    EXPECT_EQ(audio->error(), "");
    EXPECT_TRUE(contents(*audio) == referencePcm(segment.string()));
  }
}

// The window drops a Decoder while its thread waits on a server: the destructor must come back
// at once, with the thread ended (the audio is finished) and the connection closed. A live
// stream that stalls has meanwhile made what arrived playable.
TEST(DecoderNetwork, DestroyingTheDecoderLetsGoOfAStuckServerAtOnce) {
  TemporaryFolder folder;
  const std::string bytes = readFile(makeMedia(folder / "a.wav", 2, 48000, 3.0, "-c:a pcm_s16le"));
  const struct {
    const char* name;
    bool silent;
    Frames playableBefore;
  } cases[] = {{"opening a silent server", true, 0},
               {"reading a dripping live stream", false, audio::kRate}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.serveLive("/a.wav", bytes, "audio/wav");
    // Two seconds of audio, then a trickle. (FFmpeg reads about a second of a WAV stream ahead
    // to learn its format before it hands out the first packet.)
    if (c.silent)
      server.beSilent();
    else
      server.drip(bytes.size() * 2 / 3, kDripInterval);
    auto audio = std::make_shared<DecodedAudio>();
    auto decoder = std::make_unique<Decoder>(server.url("/a.wav"), audio);  // 10 s timeout
    ASSERT_TRUE(server.waitAccepted(1, milliseconds(5000)));
    test_support::waitUntil([&] { return audio->available() >= c.playableBefore; },
                            milliseconds(5000), milliseconds(5));
    std::this_thread::sleep_for(milliseconds(300));  // well inside the blocking read
    EXPECT_GE(audio->available(), c.playableBefore);
    EXPECT_FALSE(audio->finished());

    const auto start = std::chrono::steady_clock::now();
    decoder.reset();
    // Within the destructor's own wait: the thread saw the cancellation and was joined, not
    // given up on and left behind.
    EXPECT_LT(std::chrono::steady_clock::now() - start, Decoder::kJoinWait);
    EXPECT_TRUE(audio->finished());
    EXPECT_THAT(audio->error(), HasSubstr("取消"));
    EXPECT_TRUE(server.waitAllClosed(milliseconds(2000)));
  }
}

}  // namespace
}  // namespace media

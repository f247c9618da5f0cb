// An endless stream: the Decoder keeps an hour of it, then stops reading, marks the audio
// truncated and says so; memory stays bounded however long the source would go on.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <thread>

#include "media/player/decoder.h"
#include "tests/media/player_decoding/media_fixture.h"
#include "tests/support/temporary_folder.h"

namespace media {
namespace {

using audio::Frames;

void putLe(std::string& bytes, std::uint32_t value, int size) {
  for (int i = 0; i < size; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
}

// A WAV header whose data chunk has no stated end, as a live encoder writes it.
std::string endlessWavHeader() {
  std::string header = "RIFF";
  putLe(header, 0xffffffff, 4);
  header += "WAVEfmt ";
  putLe(header, 16, 4);
  putLe(header, 1, 2);  // PCM
  putLe(header, 2, 2);
  putLe(header, audio::kRate, 4);
  putLe(header, audio::kRate * 4, 4);
  putLe(header, 4, 2);
  putLe(header, 16, 2);
  header += "data";
  putLe(header, 0, 4);
  return header;
}

TEST(DecoderStress, AnEndlessStreamKeepsAnHourAndStops) {
  std::signal(SIGPIPE, SIG_IGN);
  const test_support::TemporaryFolder folder;
  const auto fifo = folder / "live.wav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  std::atomic<Frames> written{0};
  std::thread source([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    const std::string header = endlessWavHeader();
    bool open = write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size());
    std::vector<std::int16_t> block(2 * 4800);
    for (Frames at = 0; open; at += 4800) {
      for (Frames i = 0; i < 4800; ++i) {
        const auto sample = static_cast<std::int16_t>(
            8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(at + i) / audio::kRate));
        block[2 * i] = block[2 * i + 1] = sample;
      }
      const auto bytes = static_cast<ssize_t>(block.size() * sizeof(std::int16_t));
      open = write(fd, block.data(), static_cast<std::size_t>(bytes)) == bytes;
      if (open) written += 4800;
    }
    close(fd);  // the reader went away
  });

  auto audio = std::make_shared<DecodedAudio>(audio::kRate * 60 * 60);
  {
    Decoder decoder(fifo.string(), audio);
    ASSERT_TRUE(testing::waitFinished(*audio, std::chrono::minutes(20)));
  }
  source.join();
  EXPECT_TRUE(audio->truncated());
  EXPECT_EQ(audio->available(), audio->capacity());
  EXPECT_THAT(audio->error(), ::testing::HasSubstr("只保留了前 60 分钟"));
  // Reading stopped soon after the hour: no more than the pipe and a demuxer's buffers beyond.
  EXPECT_LT(written.load(), audio->capacity() + audio::kRate);
  std::int16_t last[2];
  audio->read(audio->capacity() - 1, 1, last);
  EXPECT_EQ(last[0], last[1]);
}

}  // namespace
}  // namespace media

// Decoding local files: the PCM equals what FFmpeg's command line makes of the same file, to the
// frame and to the sample, whatever the codec, rate and channel count; damaged files play what
// decodes and say why they stopped.
#include "media/player/decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/media/player_decoding/media_fixture.h"
#include "tests/support/temporary_folder.h"

namespace media {
namespace {

using audio::Frames;
using test_support::TemporaryFolder;
using testing::contents;
using testing::frameCount;
using ::testing::HasSubstr;
using testing::makeMedia;
using testing::referencePcm;
using testing::slice;
using ::testing::StartsWith;

constexpr auto kDecodeLimit = std::chrono::seconds(60);
constexpr double kSeconds = 1.5;  // more than one chunk of the DecodedAudio at 48 kHz

std::shared_ptr<DecodedAudio> decodeAll(const std::string& address) {
  auto audio = std::make_shared<DecodedAudio>();
  Decoder decoder(address, audio);
  EXPECT_TRUE(testing::waitFinished(*audio, kDecodeLimit)) << address;
  return audio;
}

struct Format {
  const char* name;
  const char* file;
  int channels;
  int rate;
  const char* encoding;
  // Frames of end padding that the container cannot record: FFmpeg's MP4 writer stores the AAC
  // priming but not the fill of the last AAC frame (1024 frames at 44.1 kHz).
  Frames unrecordedPadding = 0;
};

void PrintTo(const Format& format, std::ostream* out) { *out << format.name; }

class DecodingFormat : public ::testing::TestWithParam<Format> {};

TEST_P(DecodingFormat, EqualsTheCommandLineToTheSampleAndHasTheSourceLength) {
  const Format& format = GetParam();
  TemporaryFolder folder;
  const auto file =
      makeMedia(folder / format.file, format.channels, format.rate, kSeconds, format.encoding);
  const std::vector<std::int16_t> reference = referencePcm(file.string());
  ASSERT_FALSE(reference.empty());

  const auto audio = decodeAll(file.string());
  EXPECT_EQ(audio->error(), "");
  EXPECT_FALSE(audio->truncated());
  ASSERT_EQ(audio->available(), frameCount(reference));
  EXPECT_TRUE(contents(*audio) == reference) << "the samples differ";
  // Encoder delay and padding are trimmed: what was encoded is what comes out, give or take the
  // rounding of a rate conversion.
  const Frames encoded = static_cast<Frames>(kSeconds * audio::kRate);
  EXPECT_GE(audio->available(), encoded - 2);
  EXPECT_LE(audio->available(), encoded + 2 + format.unrecordedPadding);

  // A read from any position is the whole decode cut there, across chunk boundaries too.
  const Frames length = audio->available();
  for (const Frames from : {Frames{0}, Frames{1}, DecodedAudio::kChunkFrames - 3,
                            DecodedAudio::kChunkFrames, length - 700, length - 1}) {
    const Frames count = std::min<Frames>(700, length - from);
    std::vector<std::int16_t> read(static_cast<std::size_t>(count) * audio::kPlaybackChannels);
    audio->read(from, count, read.data());
    EXPECT_TRUE(read == slice(reference, from, count)) << "from frame " << from;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DecodingFormat,
    ::testing::Values(Format{"Wav48kStereo", "a.wav", 2, 48000, "-c:a pcm_s16le"},
                      Format{"Wav44kMono", "a.wav", 1, 44100, "-c:a pcm_s16le"},
                      Format{"Wav51Surround", "a.wav", 6, 48000, "-c:a pcm_s16le"},
                      Format{"Mp3", "a.mp3", 2, 44100, "-c:a libmp3lame -b:a 128k"},
                      Format{"Flac96k24Bit", "a.flac", 2, 96000, "-c:a flac -sample_fmt s32"},
                      Format{"OggVorbis", "a.ogg", 2, 44100, "-c:a libvorbis -q:a 4"},
                      Format{"AacM4a", "a.m4a", 2, 44100, "-c:a aac -b:a 128k",
                             1024 * 48000 / 44100},
                      Format{"Opus", "a.opus", 2, 48000, "-c:a libopus -b:a 96k"}),
    [](const auto& info) { return std::string(info.param.name); });

// How a damaged file is made from a good one.
struct Damage {
  const char* name;
  const char* file;
  const char* encoding;
  // Makes the damaged bytes from the good ones.
  std::string (*damage)(const std::string& good);
  // Whether the start of the media still decodes.
  bool playsTheStart;
  // How the message begins.
  const char* message;
  // Frames at the end of what decodes that may differ from the whole file's decode: the
  // resampler's and the codec's look-ahead reach past the cut.
  Frames unsureTail = 0;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

std::string firstHalf(const std::string& good) { return good.substr(0, good.size() / 2); }

// Up to the first sample of the WAV's data chunk.
std::string headerOnly(const std::string& good) { return good.substr(0, good.find("data") + 8); }
std::string nothing(const std::string&) { return {}; }
std::string noise(const std::string& good) {
  std::string bytes(good.size(), '\0');
  std::uint32_t state = 12345;
  for (char& c : bytes) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  return bytes;
}

class DamagedFile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedFile, PlaysWhatDecodesAndSaysWhy) {
  const Damage& damage = GetParam();
  TemporaryFolder folder;
  const auto good =
      makeMedia(folder / (std::string("good-") + damage.file), 2, 44100, kSeconds, damage.encoding);
  const std::vector<std::int16_t> whole = referencePcm(good.string());
  const auto file = folder / damage.file;
  testing::writeFile(file, damage.damage(testing::readFile(good)));

  const auto audio = decodeAll(file.string());
  EXPECT_THAT(audio->error(), StartsWith(damage.message)) << audio->error();
  if (!damage.playsTheStart) {
    EXPECT_EQ(audio->available(), 0);
    return;
  }
  // About half was kept, and it is what the whole file gives there.
  EXPECT_GT(audio->available(), frameCount(whole) * 2 / 5);
  ASSERT_LT(audio->available(), frameCount(whole));
  const Frames sure = audio->available() - damage.unsureTail;
  EXPECT_TRUE(slice(contents(*audio), 0, sure) == slice(whole, 0, sure));
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedFile,
    ::testing::Values(
        Damage{"WavCutInHalf", "cut.wav", "-c:a pcm_s16le", firstHalf, true,
               "伴奏中断了，只放得出前面解码出的部分：", 64},
        Damage{"Mp3CutInHalf", "cut.mp3", "-c:a libmp3lame", firstHalf, true,
               "伴奏中断了，只放得出前面解码出的部分：", 2 * 1152},
        Damage{"FlacCutInHalf", "cut.flac", "-c:a flac", firstHalf, true,
               "伴奏中断了，只放得出前面解码出的部分：", 4096},
        Damage{"WavHeaderOnly", "header.wav", "-c:a pcm_s16le", headerOnly, false,
               "无法打开伴奏：这不是声音文件，或者是不认识的格式"},
        Damage{"EmptyFile", "empty.mp3", "-c:a libmp3lame", nothing, false,
               "无法打开伴奏：这不是声音文件，或者文件坏了（Failed to read frame size"},
        Damage{"Noise", "noise.mp3", "-c:a libmp3lame", noise, false,
               "无法打开伴奏：这不是声音文件，或者文件坏了（Failed to read frame size"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bit flips in an MP3 decode, by FFmpeg's command line, to full-scale bursts in quiet music.
// Played, each damaged frame is silence for its length instead: the loudest sample stays that
// of the music, and the length is that of the undamaged file.
TEST(DamagedFrames, BurstsFromBitFlipsComeOutAsSilenceOfTheirLength) {
  TemporaryFolder folder;
  // Quiet music (-6 dB), where a burst hurts most.
  const auto good =
      makeMedia(folder / "good.mp3", 2, 44100, 4.0, "-af volume=0.5 -c:a libmp3lame -b:a 128k");
  std::string bytes = testing::readFile(good);
  // Flips in the audio data of the frames, past the first tenth. A frame's header (4 bytes from
  // its sync word) stays whole: a flip there makes the demuxer take the frame for part of the one
  // before, and its 26 ms are lost to FFmpeg, not decoded.
  const auto inHeader = [&bytes](std::size_t at) {
    for (std::size_t from = at >= 3 ? at - 3 : 0; from <= at; ++from)
      if (static_cast<unsigned char>(bytes[from]) == 0xFF && from + 1 < bytes.size() &&
          (static_cast<unsigned char>(bytes[from + 1]) & 0xE0) == 0xE0)
        return true;
    return false;
  };
  const auto peakOf = [](const std::vector<std::int16_t>& pcm) {
    int peak = 0;
    for (const std::int16_t s : pcm) peak = std::max(peak, std::abs(int{s}));
    return peak;
  };
  const std::vector<std::int16_t> music = referencePcm(good.string());
  const int musicPeak = peakOf(music);
  // Bit flips until FFmpeg's command line decodes the file to a full-scale burst.
  const auto damaged = folder / "damaged.mp3";
  std::uint32_t state = 2024;
  const auto next = [&state] { return state = state * 1664525u + 1013904223u; };
  constexpr int kFlips = 60;
  constexpr int kTries = 20;
  int tries = 0;
  for (; tries < kTries; ++tries) {
    std::string flipped = bytes;
    for (int flip = 0; flip < kFlips;) {
      const std::size_t at = bytes.size() / 10 + next() % (bytes.size() * 8 / 10);
      const int bit = static_cast<int>(next() >> 29);
      if (inHeader(at) || inHeader(at + 1)) continue;
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
      ++flip;
    }
    testing::writeFile(damaged, flipped);
    if (peakOf(referencePcm(damaged.string())) >= 32767) break;
  }
  ASSERT_LT(tries, kTries) << "no flips made a burst";

  const auto audio = decodeAll(damaged.string());
  const int peak = peakOf(contents(*audio));
  std::printf("damaged MP3: peak %d (the music's %d), %lld frames (undamaged %lld)\n", peak,
              musicPeak, static_cast<long long>(audio->available()),
              static_cast<long long>(frameCount(music)));
  EXPECT_LE(peak, musicPeak * 2);
  EXPECT_EQ(audio->available(), frameCount(music));
}

// One flipped bit a kilobyte of a quiet MP3 (-12 dB) decodes, by FFmpeg's command line, to bursts
// well above the music but short of full scale, a few milliseconds long. Played, every burst
// far above the music around it is gone: the loudest sample stays near the music's, and
// everything else is what the command line decodes, sample for sample, or a frame's silence.
TEST(DamagedFrames, BurstsBelowFullScaleAreSilencedAndTheRestIsUntouched) {
  TemporaryFolder folder;
  const auto good =
      makeMedia(folder / "good.mp3", 2, 44100, 8.0, "-af volume=0.25 -c:a libmp3lame -b:a 128k");
  const std::string bytes = testing::readFile(good);
  const auto peakOf = [](const std::vector<std::int16_t>& pcm, Frames from, Frames to) {
    int peak = 0;
    for (Frames i = from * 2; i < to * 2; ++i) peak = std::max(peak, std::abs(int{pcm[i]}));
    return peak;
  };
  const std::vector<std::int16_t> music = referencePcm(good.string());
  const int musicPeak = peakOf(music, 0, frameCount(music));
  // A frame's header (4 bytes from its sync word) stays whole, as above.
  const auto inHeader = [&bytes](std::size_t at) {
    for (std::size_t from = at >= 4 ? at - 4 : 0; from <= at; ++from)
      if (static_cast<unsigned char>(bytes[from]) == 0xFF && from + 1 < bytes.size() &&
          (static_cast<unsigned char>(bytes[from + 1]) & 0xE0) == 0xE0)
        return true;
    return false;
  };
  int bursts = 0;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::uint32_t state = seed;
    const auto next = [&state] { return state = state * 1664525u + 1013904223u; };
    std::string flipped = bytes;
    for (std::size_t flip = 0; flip < bytes.size() / 1024;) {
      const std::size_t at = bytes.size() / 10 + next() % (bytes.size() * 9 / 10);
      if (inHeader(at)) continue;
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << (next() >> 29)));
      ++flip;
    }
    const auto damaged = folder / ("damaged" + std::to_string(seed) + ".mp3");
    testing::writeFile(damaged, flipped);
    const std::vector<std::int16_t> reference = referencePcm(damaged.string());
    const auto audio = decodeAll(damaged.string());
    const std::vector<std::int16_t> played = contents(*audio);
    const int peak = peakOf(played, 0, frameCount(played));
    Frames silenced = 0;
    Frames differing = 0;
    if (played.size() == reference.size()) {
      for (std::size_t i = 0; i < played.size(); ++i) {
        if (played[i] == reference[i]) continue;
        if (played[i] == 0)
          ++silenced;
        else
          ++differing;
      }
    }
    std::printf(
        "seed %u: command line peak %.3f, played %.3f (music %.3f), %lld frames (%lld), "
        "silenced %lld samples, %lld differ\n",
        seed, peakOf(reference, 0, frameCount(reference)) / 32768.0, peak / 32768.0,
        musicPeak / 32768.0, static_cast<long long>(frameCount(played)),
        static_cast<long long>(frameCount(reference)), static_cast<long long>(silenced),
        static_cast<long long>(differing));
    // Distortion a little above the music may stay; nothing far above it does.
    EXPECT_LE(peak, musicPeak * 5 / 2);
    EXPECT_EQ(differing, 0);
    if (peakOf(reference, 0, frameCount(reference)) > musicPeak * 5 / 2) ++bursts;
  }
  EXPECT_GT(bursts, 1) << "the flips made no bursts to silence";
}

// A stream whose rate and channel count change midway (two MP3s joined, as some radio streams
// are): the resampler gives out what it held of the first part and starts afresh, so both parts
// play in full and each, away from the join, is what it decodes to alone.
TEST(DecodingChanges, ARateAndChannelChangeMidStreamKeepsBothParts) {
  TemporaryFolder folder;
  // No Xing header, which would announce the first part's length only. The first part outlasts
  // what FFmpeg reads ahead to learn the stream's format (5 s), or it reports a mix of both.
  const auto first =
      makeMedia(folder / "first.mp3", 1, 44100, 6.0, "-c:a libmp3lame -write_xing 0");
  const auto second =
      makeMedia(folder / "second.mp3", 2, 48000, 1.0, "-c:a libmp3lame -write_xing 0");
  const auto joined = folder / "joined.mp3";
  testing::writeFile(joined, testing::readFile(first) + testing::readFile(second));
  const std::vector<std::int16_t> alone1 = referencePcm(first.string());
  const std::vector<std::int16_t> alone2 = referencePcm(second.string());

  const auto audio = decodeAll(joined.string());
  EXPECT_EQ(audio->error(), "");
  const std::vector<std::int16_t> pcm = contents(*audio);
  // MP3 frames overlap their neighbours and borrow bits from the frames before them, so a few
  // frames on either side of the join come out differently.
  constexpr Frames kJoin = 4 * 1152 * 48000 / 44100;
  const Frames n1 = frameCount(alone1);
  const Frames n2 = frameCount(alone2);
  ASSERT_NEAR(static_cast<double>(frameCount(pcm)), static_cast<double>(n1 + n2), kJoin);
  EXPECT_TRUE(slice(pcm, 0, n1 - kJoin) == slice(alone1, 0, n1 - kJoin));
  EXPECT_TRUE(slice(pcm, frameCount(pcm) - (n2 - kJoin), n2 - kJoin) ==
              slice(alone2, kJoin, n2 - kJoin));
}

}  // namespace
}  // namespace media

// What a program ended from outside left in its state folder: exactly one kept take, a valid
// mono WAV whose file holds every frame its header counts, beside a description that names what
// the singer typed at the take's start.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "media/recorder/take_description.h"
#include "tests/app/child_program.h"
#include "tests/support/wav_file.h"

namespace test_support {

struct LeftTake {
  std::filesystem::path wave;
  media::TakeDescription description;
  WavContents contents;
};

// Reads the take left in `state` into `left`; the test has failed (fatally) where it is not as
// above. Call it through ASSERT_NO_FATAL_FAILURE.
inline void readLeftTake(const std::filesystem::path& state,
                         const std::filesystem::path& accompaniment,
                         const std::filesystem::path& take, LeftTake& left) {
  const std::filesystem::path kept = state / "belmirra";
  const std::vector<std::filesystem::path> waves = filesIn(kept, ".wav");
  const std::vector<std::filesystem::path> descriptions = filesIn(kept, ".take");
  ASSERT_EQ(waves.size(), 1u);
  ASSERT_EQ(descriptions.size(), 1u);
  const std::optional<media::TakeDescription> description =
      media::readDescription(descriptions[0].string());
  ASSERT_TRUE(description);
  EXPECT_EQ(description->fileName, take.string());
  EXPECT_EQ(description->accompaniment, accompaniment.string());
  left.wave = waves[0];
  left.description = *description;
  left.contents = readWav(waves[0].string());
  ASSERT_TRUE(left.contents.opened) << left.contents.error;
  ASSERT_EQ(left.contents.channels, 1);
  EXPECT_EQ(left.contents.rate, 48000);
  EXPECT_EQ(static_cast<long long>(left.contents.samples.size()), left.contents.frames)
      << "the header counts frames the file does not hold";
  EXPECT_LE(static_cast<std::uintmax_t>(left.contents.frames) * 2 + 4096,
            std::filesystem::file_size(waves[0]));
}

}  // namespace test_support

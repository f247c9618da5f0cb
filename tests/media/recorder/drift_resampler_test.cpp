// The resampler alone: how many frames come out for those fed, at the rate it is given. The take
// writer places resampled audio by these counts (what came out, plus what is held), so a frame
// lost or made up here would shift everything after it in the take.
#include "media/recorder/drift_resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace media::testing {
namespace {

using audio::Frames;

class DriftResamplerRate : public ::testing::TestWithParam<double> {};

// Fed ten seconds in 41-frame blocks: after every block what came out plus what is held is what
// was fed at the given rate, within the frame that delay() rounds away, and the drain gives out
// the rest (squeezed, the filter's last phase may round up to one frame more). At rate 1, with
// no compensation, every count is exact.
TEST_P(DriftResamplerRate, GivesOutWhatWasFedAtItsRate) {
  const double rate = GetParam();
  const double tolerance = rate == 1.0 ? 0.0 : 1.0;
  const double drainedTolerance = rate == 1.0 ? 0.0 : 1.5;
  constexpr Frames kBlock = 41;
  DriftResampler resampler;
  ASSERT_TRUE(resampler.start());
  std::vector<float> block(kBlock);
  Frames fed = 0;
  Frames out = 0;
  while (fed < 10 * audio::kRate) {
    for (Frames i = 0; i < kBlock; ++i) block[i] = std::sin(0.01f * static_cast<float>(fed + i));
    out += std::ssize(resampler.feed(block.data(), kBlock, rate));
    fed += kBlock;
    ASSERT_NEAR(static_cast<double>(out + resampler.delay()), static_cast<double>(fed) * rate,
                tolerance)
        << "after " << fed << " frames";
  }
  out += std::ssize(resampler.drain());
  EXPECT_FALSE(resampler.running());
  EXPECT_NEAR(static_cast<double>(out), static_cast<double>(fed) * rate, drainedTolerance);
}

INSTANTIATE_TEST_SUITE_P(Rates, DriftResamplerRate,
                         ::testing::Values(1.0, 1.0 + 200e-6, 1.0 - 200e-6),
                         [](const ::testing::TestParamInfo<double>& info) {
                           if (info.param == 1.0) return "One";
                           return info.param > 1.0 ? "Stretched" : "Squeezed";
                         });

}  // namespace
}  // namespace media::testing

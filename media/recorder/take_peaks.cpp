/*
 * Widens the take's changed range to whole blocks, rereads those and keeps each one's largest
 * magnitude, raising the revision only when the outcome differs.
 */
#include "media/recorder/take_peaks.h"

#include <algorithm>
#include <cstdlib>

namespace media {

using audio::Frames;

void TakePeaks::update(const Take& take) {
  constexpr Frames kBlock = TakeView::kPeakFrames;
  const auto [from, to] = take.takeChanges();
  const auto count = static_cast<std::size_t>((take.size() + kBlock - 1) / kBlock);
  // Compared before the resize, which would hide the difference.
  bool changed = count != peaks_.size();
  peaks_.resize(count, 0.0f);
  if (from < to) {
    const auto first = static_cast<std::size_t>(std::max<Frames>(0, from) / kBlock);
    // Rounded up, so a partly changed last block is reread too; capped so `i` stays inside peaks_.
    const auto last = std::min(count, static_cast<std::size_t>((to + kBlock - 1) / kBlock));
    std::vector<std::int16_t> block(static_cast<std::size_t>(kBlock));
    for (std::size_t i = first; i < last; ++i) {
      take.read(static_cast<Frames>(i) * kBlock, block);
      int largest = 0;
      // As an int, -32768 has magnitude 32768, a peak of exactly 1.0.
      for (const std::int16_t s : block) largest = std::max(largest, std::abs(int{s}));
      const float peak = static_cast<float>(largest) / 32768.0f;
      if (peak != peaks_[i]) {
        peaks_[i] = peak;
        changed = true;
      }
    }
  }
  // Once per call, however many peaks moved.
  if (changed) ++revision_;
}

}  // namespace media

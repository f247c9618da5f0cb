// The take's waveform for the player's face: one peak per TakeView::kPeakFrames frames, brought
// up to date from only the frames that changed since the last look (Take::takeChanges), so a
// long take costs no more to follow than a short one.
#pragma once

#include <cstdint>
#include <vector>

#include "media/recorder/take.h"
#include "media/take_view.h"

namespace media {

class TakePeaks {
 public:
  // Under the take's lock. Reads the frames of `take` that changed since the last call.
  void update(const Take& take);
  const std::vector<float>& peaks() const { return peaks_; }
  std::uint64_t revision() const { return revision_; }

 private:
  std::vector<float> peaks_;
  std::uint64_t revision_ = 0;
};

}  // namespace media

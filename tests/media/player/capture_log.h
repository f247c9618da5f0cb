// Keeps what a device's capture stream hears, with the clock time of every frame, in memory
// reserved up front (the callback never allocates), and finds stretches of the test signature
// in it. For measuring on a real sound server whose monitor is the "microphone".
#pragma once

#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

#include "audio/device.h"
#include "tests/media/player/player_fixture.h"

namespace media::testing {

class CaptureLog final : public audio::CaptureListener {
 public:
  // How many frames to keep; later ones are dropped.
  explicit CaptureLog(audio::Frames capacity)
      : samples_(static_cast<size_t>(capacity)), times_(static_cast<size_t>(capacity)) {}

  // Audio thread.
  void captured(const float* in, audio::Frames frames,
                audio::ClockTime inputTime) noexcept override {
    audio::Frames kept = kept_.load(std::memory_order_relaxed);
    for (audio::Frames i = 0; i < frames && kept < static_cast<audio::Frames>(samples_.size());
         ++i, ++kept) {
      samples_[static_cast<size_t>(kept)] = in[i * audio::kCaptureChannels];  // channel 0
      times_[static_cast<size_t>(kept)] = inputTime + i;
    }
    kept_.store(kept, std::memory_order_release);
  }

  // Any thread. The clock time at which signature frame `first` was heard, followed by the next
  // `run` - 1 frames, at or after clock time `from`; none if not heard (yet). Channel 0 of the
  // signature: a mono WAV survives the server's mix to mono unchanged.
  std::optional<audio::ClockTime> find(audio::Frames first, audio::ClockTime from,
                                       audio::Frames run = 64) const {
    return findHeard([](audio::Frames frame) { return heardSignature(frame, 0); }, first, from,
                     run);
  }

  // The same for any signal: `heard(frame)` is what channel 0 should carry for that frame.
  template <typename Signal>
  std::optional<audio::ClockTime> findHeard(const Signal& heard, audio::Frames first,
                                            audio::ClockTime from, audio::Frames run = 64) const {
    const audio::Frames kept = kept_.load(std::memory_order_acquire);
    for (audio::Frames i = 0; i + run <= kept; ++i) {
      if (times_[static_cast<size_t>(i)] < from) continue;
      bool match = true;
      for (audio::Frames k = 0; match && k < run; ++k) {
        const float expected = heard(first + k);
        // The server may scale by 32767 rather than 32768 on its way through 16 bits.
        match = std::fabs(samples_[static_cast<size_t>(i + k)] - expected) <= 1e-3f;
      }
      if (match) return times_[static_cast<size_t>(i)];
    }
    return std::nullopt;
  }

 private:
  std::vector<float> samples_;
  std::vector<audio::ClockTime> times_;
  std::atomic<audio::Frames> kept_{0};
};

}  // namespace media::testing

// A take view whose every answer the test sets, for the player's face.
#pragma once

#include "media/take_view.h"

namespace media::testing {

class FakeTakeView final : public TakeView {
 public:
  bool open = false;
  bool recording = false;

  bool takeOpen() const override { return open; }
  bool takeRecording() const override { return recording; }
};

}  // namespace media::testing

// What the player's face may know of the take: a read-only view that the window hands it, so
// the player never knows the recorder nor the recorder the player. The recorder implements it.
#pragma once

#include "audio/frames.h"

namespace media {

class TakeView {
 public:
  virtual ~TakeView() = default;

  // UI thread. Whether a take is open, and whether a pass is recording into it now (from a
  // "Record" to the "Stop" or "close" after it), whether or not audio reaches it yet.
  virtual bool takeOpen() const = 0;
  virtual bool takeRecording() const = 0;
};

}  // namespace media

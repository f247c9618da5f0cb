// What the player's face tells the singer about the sound server, in their words: every text
// for a DeviceNotice lives here.
#pragma once

#include <QString>

#include "audio/device.h"

namespace media {

// Any thread. The line shown for `notice`; empty for DeviceNotice::kNone.
QString deviceNoticeText(audio::DeviceNotice notice);

}  // namespace media

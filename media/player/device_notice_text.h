// What the player's face tells the singer about the sound server, in their words: every text
// for a DeviceNotice lives here.
#pragma once

#include <QString>

#include "audio/device.h"

namespace media {

// Any thread. The line shown for `notice`; empty for DeviceNotice::kNone.
QString deviceNoticeText(audio::DeviceNotice notice);
// Any thread. The line shown for `notice` while a take is being recorded: where no stream runs
// yet, it says that nothing reaches the take, though the window says it records.
QString recordingNoticeText(audio::DeviceNotice notice);

}  // namespace media

// The PulseAudio session: the desktop's default sink and source through a server that speaks
// the PulseAudio protocol (PulseAudio itself, or pipewire-pulse where the native PipeWire socket
// is not reachable). Opened by openPulseSession, declared with the other backends in
// stream_session.h.
#pragma once

#include "audio/stream_session.h"

namespace audio {

// The name SoundServerDevice::status() gives while a PulseAudio session runs.
inline constexpr const char* kPulseBackendName = "PulseAudio";

}  // namespace audio

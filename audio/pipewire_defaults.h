// Whether a PipeWire server can play and record, asked before any stream is made. A socket that
// answers is not enough: a desktop may run PipeWire beside PulseAudio for screen sharing, with
// no sink or source of its own, and a PipeWire without a session manager links no stream at
// all. Its streams would then never run, and each attempt would cost a timeout. The session
// manager names the default sink and source in the "default" metadata; where both are named,
// the streams have somewhere to go.
#pragma once

#include <chrono>
#include <string>

namespace audio {

struct PipeWireDefaults {
  bool answers = false;         // a PipeWire server took the connection
  bool playAndRecord = false;   // it names both a default sink and a default source
  std::string reason;           // when it cannot be used, why, in Chinese
  // The default sink's and source's node names, where the metadata names them.
  std::string sink;
  std::string source;
};

// Sets up PipeWire's library for this process, once, whichever thread comes first: every use of
// PipeWire here calls it before anything else.
void initPipeWire();

// The device's supervising thread. Asks the server reached through PIPEWIRE_REMOTE (or the
// runtime folder's socket) and returns within `timeout`; a server that answers takes a few
// milliseconds.
PipeWireDefaults askPipeWireDefaults(std::chrono::milliseconds timeout);

}  // namespace audio

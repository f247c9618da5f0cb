// Why an accompaniment could not be opened or stopped early, in the singer's words: a plain
// Chinese reason for each common failure, with the library's own text kept after it in
// parentheses for whoever helps them. The address is not part of it: the player's face shows
// the address beside the reason.
#pragma once

#include <string>
#include <string_view>

namespace media {

// Where the failure happened.
enum class FailureStage {
  kOpening,   // nothing could be played
  kBreaking,  // part was decoded and plays; the rest is lost
};

// Any thread. The reason for FFmpeg's `error` (a negative AVERROR; 0 when only `libraryLine`
// is known). `libraryLine` is the last error FFmpeg logged for this decode, if any: it names
// causes that the error code does not (a host name that could not be resolved). `local`: the
// address is a file on this computer.
std::string failureReason(FailureStage stage, int error, std::string_view libraryLine, bool local);

// The reason when no data came for the whole timeout: from a server, or from a local file that
// delivers as a stream does (a FIFO, a hung mount).
std::string timeoutReason(bool local);

}  // namespace media

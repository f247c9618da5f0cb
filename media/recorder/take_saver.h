// Writes a take to a WAV file without ever leaving a damaged one: the audio goes to a temporary
// file beside the target, which is flushed to the disk and then renamed over the target.
#pragma once

#include <string>
#include <string_view>

#include "media/recorder/file_io.h"
#include "media/recorder/take.h"

namespace media {

struct SaveResult {
  bool ok = false;
  std::string path;   // the file written (the target after resolving the name)
  std::string error;  // why it failed, in Chinese, with the system's or libsndfile's own words
};

// Any one thread at a time, with the take not being written. Saves `take` as mono 16-bit WAV
// (RF64 should it pass 4 GiB) under `fileName` (see resolveSaveTarget). On failure nothing is
// left behind and an existing file of that name is untouched.
SaveResult saveTake(const Take& take, std::string_view fileName, FileIo& io = FileIo::system());

}  // namespace media

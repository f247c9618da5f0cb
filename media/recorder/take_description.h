// What is kept beside a take's file, so that the next start can say what the take was and save
// it as the singer meant to: the accompaniment it was sung over, the file name typed at its
// start, when it began, how long it is and whether it has been saved. A few lines of text, one
// "key=value" a line, written whole or not at all (a new file renamed over the old one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "audio/frames.h"

namespace media {

struct TakeDescription {
  std::string accompaniment;     // the address, as the singer typed it
  std::string fileName;          // the name typed at the start, as typed
  std::int64_t startedAtMs = 0;  // when the take was opened: milliseconds since 1970 (UTC)
  audio::Frames frames = 0;      // its length when last written
  bool saved = false;            // whether all of it is in a saved file
  // Whether the take's file holds all of it: not once the disk was full or a write failed.
  bool whole = true;
  int process = 0;  // the process that recorded it

  bool operator==(const TakeDescription&) const = default;
};

// Any thread. The description as text, and back; none for a text that is no description.
std::string describe(const TakeDescription& description);
std::optional<TakeDescription> parseDescription(const std::string& text);

// Any thread. Writes `description` to `path` whole or not at all: to a temporary file beside it,
// flushed to the disk when `durable`, then renamed over it. Returns 0, or the errno of the
// failure.
int writeDescription(const std::string& path, const TakeDescription& description, bool durable);
// Any thread. The description at `path`; none when it is missing or unreadable.
std::optional<TakeDescription> readDescription(const std::string& path);

}  // namespace media

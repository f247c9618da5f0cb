// The latency corrections kept between runs of the program: one line a device pair, in a small
// text file of the user's configuration folder. The file is replaced whole (written beside it,
// flushed, then renamed over it), so a crash or a full disk never leaves half of one.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "audio/device.h"

namespace audio {

class LatencyCorrections {
 public:
  // Where the program keeps them: $XDG_CONFIG_HOME/belmirra/latency-corrections, else the same
  // under ~/.config. Empty when there is no home folder to find.
  static std::filesystem::path defaultFile();

  // Reads `file` (a missing or unreadable file holds none; lines it cannot read are passed
  // over). With an empty path the corrections live in memory only.
  explicit LatencyCorrections(std::filesystem::path file = {});

  const std::filesystem::path& file() const { return file_; }
  // In frames; none where the pair was never measured.
  std::optional<double> find(const DevicePair& pair) const;
  // Keeps `frames` for `pair`, or with none forgets it. Names holding a tab or a line break
  // cannot be written; such a pair is kept in memory only.
  void set(const DevicePair& pair, std::optional<double> frames);
  // Writes the file anew; empty, or why it could not be written, in Chinese with the system's
  // own words. Nothing to write to (an empty path) is no failure.
  std::string save() const;

 private:
  std::filesystem::path file_;
  std::map<DevicePair, double> corrections_;
};

}  // namespace audio

// Where a take named by the singer is written: a bare name goes to the user's Music folder, a
// leading "~/" means the home folder, and a symbolic link is followed to the file it names.
#pragma once

#include <string>
#include <string_view>

namespace media {

struct SaveTarget {
  std::string path;    // the file to replace or create; empty on failure
  std::string folder;  // the folder it lies in
  std::string error;   // why there is none, in Chinese
};

// UI thread. Resolves `fileName` (UTF-8) and checks that its folder exists; makes the Music
// folder when a bare name needs it.
SaveTarget resolveSaveTarget(std::string_view fileName);

// The user's Music folder: XDG_MUSIC_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Music.
std::string musicFolder();

}  // namespace media

// Where a take named by the singer is written: a bare name goes to the user's Music folder, a
// leading "~/" means the home folder and any other name without a leading "/" the working
// folder; a name without an extension gets ".wav", and a symbolic link is followed to the file
// it names. Every failure text names the whole path, so the singer can find the file.
#pragma once

#include <string>
#include <string_view>

namespace media {

struct SaveTarget {
  std::string path;    // the whole path of the file to replace or create; empty when the name
                       // names no file (empty, only blanks, or a folder ending in "/")
  std::string folder;  // the folder it lies in
  std::string error;   // why the take cannot be written there, in Chinese; empty when it can
};

// UI thread. Where `fileName` (UTF-8) leads, without changing anything on the disk. The error
// is set only when the name names no file; nothing else is checked.
SaveTarget locateSaveTarget(std::string_view fileName);

// UI thread. As locateSaveTarget, then checks that the file can be made there (its folder
// exists, it is no folder itself, its name fits the file system); makes the Music folder when a
// bare name needs it.
SaveTarget resolveSaveTarget(std::string_view fileName);

// The user's Music folder: XDG_MUSIC_DIR from $XDG_CONFIG_HOME/user-dirs.dirs, else ~/Music.
std::string musicFolder();

// The text of a save that failed for `reason` (a Chinese sentence), naming the whole `path`.
std::string saveFailure(const std::string& path, const std::string& reason);

}  // namespace media

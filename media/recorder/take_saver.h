// Writes a take to a WAV file without ever leaving a damaged one: the audio goes to a temporary
// file beside the target, which is flushed to the disk and then renamed over the target.
//
// The temporary file has no name while it is written (O_TMPFILE) and gets a short one of its
// own only for the rename, so any name the file system accepts can be saved under; a save
// killed halfway leaves nothing, or at worst one short hidden name. The next save into that
// folder removes it when it holds part of a take, and gives it a visible name ("未保存完的录音"
// and when it was written) when it holds a whole one, killed between its flush and the rename:
// it may be the only copy left. Where the file system has no nameless files, the short name is
// made at once and cleared away the same way. A temporary file is locked while its save runs,
// which is how the next save tells a leftover from one still being written.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "media/recorder/file_io.h"
#include "media/recorder/take.h"

namespace media {

// What tells a file from another one, or from itself changed since: the file a take saved is
// recognised by it, whoever renames files around it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t bytes = 0;
  timespec modified{};

  static FileIdentity of(const struct stat& status);
  bool operator==(const FileIdentity& other) const;
};

// Any thread. The identity of the file at `path` (links followed); none when there is none.
std::optional<FileIdentity> identityOfFile(const std::string& path);

struct SaveResult {
  bool ok = false;
  std::string path;        // the whole path of the file written (the name resolved)
  std::string error;       // why it failed, in Chinese, with the system's or libsndfile's own words
  FileIdentity written{};  // the file written, when ok
};

// Any one thread at a time, with the take not being written. Saves `take` as mono 16-bit WAV
// (RF64 should it pass 4 GiB) under `fileName` (see resolveSaveTarget). On failure nothing is
// left behind and an existing file of that name is untouched.
SaveResult saveTake(const Take& take, std::string_view fileName, FileIo& io = FileIo::system());

// The temporary files of saves into a folder are named so: a hidden name, short enough for any
// file system, that no take is saved under.
inline constexpr std::string_view kTemporaryPrefix = ".belmirra-";
inline constexpr std::string_view kTemporarySuffix = ".part";

}  // namespace media

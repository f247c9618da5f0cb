// Takes kept on disk while they are open, so that a crash, a kill or a power cut loses at most
// the audio not yet placed, and the next start can offer back what was never saved.
//
// Each open take is a TakeFile in the state folder ($XDG_STATE_HOME/belmirra, else
// ~/.local/state/belmirra) with its TakeDescription beside it. A thread of the take's own
// writes both back to the disk: what changed is sent to the disk every quarter of a second, and
// waited for every half second, so a power cut loses at most half a second of it. Should the
// disk fill or a write fail, the take goes on in memory and the singer is told why it is no
// longer safe (TakeNotes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/recorder/take_description.h"
#include "media/recorder/take_file.h"
#include "media/take_notes.h"

namespace media {

// Where a recorder keeps its open takes, and whom it tells when one is no longer safe. No
// folder: the take lives in memory only.
struct TakeKeeping {
  std::string folder;
  TakeNotes* notes = nullptr;
};

// Any thread. $XDG_STATE_HOME/belmirra, else ~/.local/state/belmirra; empty when neither is known.
std::string keptTakesFolder();

// A take left in the folder by a program that is gone, found at start and held locked (so no
// other copy of the program offers it too) until it is taken over, removed or let go.
class LeftTake {
 public:
  LeftTake(std::string id, std::string folder, int fd, TakeDescription description,
           audio::Frames frames);
  ~LeftTake();
  LeftTake(LeftTake&& other) noexcept;
  LeftTake& operator=(LeftTake&& other) noexcept;
  LeftTake(const LeftTake&) = delete;

  const std::string& id() const { return id_; }
  const TakeDescription& description() const { return description_; }
  // Frames of audio its file holds.
  audio::Frames frames() const { return frames_; }
  std::string wavePath() const;
  std::string descriptionPath() const;

  // Deletes its file and description for good.
  void remove();

 private:
  friend class KeptTake;
  std::string id_;
  std::string folder_;
  int fd_;
  TakeDescription description_;
  audio::Frames frames_;
};

// UI thread. The takes left unsaved in `folder` by programs that are gone, newest first. On the
// way, what can never be offered is removed: saved takes left behind (their audio is in the
// saved file), and the file of a take killed before it got its description.
std::vector<LeftTake> findLeftTakes(const std::string& folder);
// Any thread. Bytes the takes in `folder` take on the disk.
std::uint64_t keptTakesBytes(const std::string& folder);

class KeptTake {
 public:
  // UI thread. Makes the file and the description of a new take in `folder` (made when
  // missing). Null when it cannot be, with why in `reason` (Chinese, the system's words in it).
  static std::unique_ptr<KeptTake> create(const std::string& folder, TakeDescription description,
                                          TakeNotes* notes, std::string& reason);
  // UI thread. Takes over a take left behind, to save it.
  static std::unique_ptr<KeptTake> adopt(LeftTake&& left, TakeNotes* notes, std::string& reason);
  // UI thread. Stops the thread; the files stay as they are unless keep() or remove() said.
  ~KeptTake();
  KeptTake(const KeptTake&) = delete;
  KeptTake& operator=(const KeptTake&) = delete;

  // The file the take's chunks live in.
  const std::shared_ptr<TakeFile>& file() const { return file_; }
  // UI thread. The take has been saved whole (true), or has changed since (false).
  void setSaved(bool saved);
  // UI thread. Whether it was taken over from a program that is gone.
  bool adopted() const { return adopted_; }

  // UI thread, with the take no longer written. Writes everything back and waits until it is on
  // the disk, so the next start finds the take as it stands.
  void keep();
  // UI thread. Deletes the take's file and description.
  void remove();

  // Why the take is not safe against a crash, for the singer: `cause` after the common words.
  static std::string unsafeText(const std::string& cause);

 private:
  KeptTake(std::shared_ptr<TakeFile> file, std::string descriptionPath, TakeDescription description,
           TakeNotes* notes, bool adopted);
  void flusherLoop();
  // Flusher thread, or the UI once the flusher has stopped.
  void flushOnce(bool wait, bool describeNow);
  void stopFlusher();
  void noteUnsafe(int error);

  std::shared_ptr<TakeFile> file_;
  const std::string descriptionPath_;
  TakeNotes* const notes_;
  const bool adopted_;

  std::mutex mutex_;  // guards what follows and the description's file
  std::condition_variable wake_;
  bool stop_ = false;
  TakeDescription description_;
  TakeDescription written_;  // as last written to its file
  std::chrono::steady_clock::time_point describedAt_{};
  std::uint64_t sentWrites_ = 0;
  std::uint64_t syncedWrites_ = 0;
  bool unsafeShown_ = false;
  std::thread flusher_;
};

}  // namespace media

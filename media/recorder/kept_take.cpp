/*
 * Keeps each open take as an audio file with a description beside it, and finds those whose
 * program is gone. findLeftTakes() offers only files whose lock it can get, and that lock travels
 * with the descriptor into LeftTake and on through adopt(). Once a KeptTake exists, its thread
 * runs flushOnce() about every quarter second, sending the audio first and describing it after;
 * the UI thread passes it the saved mark under mutex_. keep() and remove() join that thread before
 * they touch the files, so neither runs beside it.
 */
#include "media/recorder/kept_take.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include "media/home_folder.h"
#include "media/recorder/in_quotes.h"

namespace media {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPrefix = "take-";
constexpr std::string_view kWave = ".wav";
constexpr std::string_view kDescription = ".take";
// What changed is sent to the disk this often, and waited for every second time: a power cut
// loses at most half a second.
constexpr auto kWritebackInterval = std::chrono::milliseconds(250);
// The description's length is brought up to date this often while the take grows (the file's
// own header always is); what else it says, at once.
constexpr auto kDescribeInterval = std::chrono::seconds(2);
// A description being written (the ".new" beside it) older than this is a leftover.
constexpr auto kLeftoverAge = std::chrono::minutes(1);

std::string joined(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::string(name)).string();
}

// A used-up disk quota counts as a full disk, since for the singer it comes to the same.
bool diskFull(int error) { return error == ENOSPC || error == EDQUOT; }

std::string causeText(int error, const std::string& folder) {
  if (diskFull(error)) {
    return "存放录音的文件夹" + inQuotes(folder) + "所在的磁盘满了（" + std::strerror(error) + "）";
  }
  if (error == EFBIG) return "录音太长，存放它的文件装不下了";
  return "写入存放录音的文件时出错（" + std::string(std::strerror(error)) + "）";
}

int makeFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return error.value();
  // Takes are the singer's own: nobody else reads them.
  ::chmod(folder.c_str(), 0700);
  return 0;
}

// The length check asks for at least one character between prefix and suffix, so "take-.wav" is no
// take.
bool isTakeName(std::string_view name, std::string_view suffix) {
  return name.starts_with(kPrefix) && name.ends_with(suffix) &&
         name.size() > kPrefix.size() + suffix.size();
}

}  // namespace

// Only an absolute XDG_STATE_HOME counts; unset, empty or relative, it gives way to the home
// folder.
std::string keptTakesFolder() {
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    return joined(state, "belmirra");
  }
  const std::string home = homeFolder();
  if (home.empty()) return {};
  return (std::filesystem::path(home) / ".local" / "state" / "belmirra").string();
}

LeftTake::LeftTake(std::string id, std::string folder, int fd, TakeDescription description,
                   audio::Frames frames)
    : id_(std::move(id)),
      folder_(std::move(folder)),
      fd_(fd),
      description_(std::move(description)),
      frames_(frames) {}

LeftTake::~LeftTake() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor and let go of the
// lock this object now holds.
LeftTake::LeftTake(LeftTake&& other) noexcept
    : id_(std::move(other.id_)),
      folder_(std::move(other.folder_)),
      fd_(std::exchange(other.fd_, -1)),
      description_(std::move(other.description_)),
      frames_(other.frames_) {}

LeftTake& LeftTake::operator=(LeftTake&& other) noexcept {
  if (this == &other) return *this;
  // Closing the descriptor held so far also gives up the lock on that take, unless a duplicate of
  // it is still open.
  if (fd_ >= 0) ::close(fd_);
  id_ = std::move(other.id_);
  folder_ = std::move(other.folder_);
  fd_ = std::exchange(other.fd_, -1);
  description_ = std::move(other.description_);
  frames_ = other.frames_;
  return *this;
}

std::string LeftTake::wavePath() const { return joined(folder_, id_ + std::string(kWave)); }
std::string LeftTake::descriptionPath() const {
  return joined(folder_, id_ + std::string(kDescription));
}

void LeftTake::remove() {
  // Unlinked while still locked, so no other start takes them meanwhile.
  ::unlink(descriptionPath().c_str());
  ::unlink(wavePath().c_str());
  // The lock ends here; -1 then keeps the destructor from closing a number that may by now belong
  // to another file.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<LeftTake> findLeftTakes(const std::string& folder) {
  std::vector<LeftTake> found;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return found;
  // Names are gathered before anything is done with them, because the loops below delete files
  // from the same folder while they go through it.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string path = joined(folder, name);
    // A young ".new" may be a description another running program is just writing, so only old
    // ones are deleted; either way it is not a take.
    if (name.ends_with(".new")) {
      struct stat status {};
      if (::stat(path.c_str(), &status) == 0 &&
          std::chrono::system_clock::now() -
                  std::chrono::system_clock::from_time_t(status.st_mtime) >
              kLeftoverAge) {
        ::unlink(path.c_str());
      }
      continue;
    }
    if (!isTakeName(name, kWave)) continue;
    const std::string id = name.substr(0, name.size() - kWave.size());
    // O_NOFOLLOW makes a symbolic link fail to open, so it is passed over. O_CLOEXEC keeps the
    // descriptor from programs started later, which would otherwise hold the lock on after this
    // one closes it.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Locked: its program is running and the take is its own.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    const std::string descriptionPath = joined(folder, id + std::string(kDescription));
    const std::optional<TakeDescription> description = readDescription(descriptionPath);
    const std::optional<audio::Frames> frames = TakeFile::framesIn(fd);
    // From here `take` owns the descriptor. The empty description and the 0 frames stand in only
    // for takes removed just below.
    LeftTake take(id, folder, fd, description.value_or(TakeDescription{}), frames.value_or(0));
    // Killed before its description was written, it holds nothing yet; saved, its audio is in
    // the saved file.
    if (!description || !frames || description->saved) {
      take.remove();
      continue;
    }
    found.push_back(std::move(take));
  }
  // Descriptions whose file is gone say nothing.
  for (const std::string& name : names) {
    if (!isTakeName(name, kDescription)) continue;
    const std::string id = name.substr(0, name.size() - kDescription.size());
    if (!std::filesystem::exists(joined(folder, id + std::string(kWave)))) {
      ::unlink(joined(folder, name).c_str());
    }
  }
  std::sort(found.begin(), found.end(), [](const LeftTake& a, const LeftTake& b) {
    return a.description().startedAtMs > b.description().startedAtMs;
  });
  return found;
}

std::uint64_t keptTakesBytes(const std::string& folder) {
  std::uint64_t bytes = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    struct stat status {};
    if (::lstat(entry.path().c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      // st_blocks counts units of 512 bytes really allocated, so a sparse file counts for what it
      // occupies, not for its length.
      bytes += static_cast<std::uint64_t>(status.st_blocks) * 512;
    }
  }
  return bytes;
}

std::string KeptTake::unsafeText(const std::string& cause) {
  return "录音没有随唱随存到磁盘上：" + cause +
         "。录音完好地留在内存中，可以照常保存，只是程序崩溃或断电时会丢失。";
}

// The thread starts in the body, once the members it uses are built. written_ begins equal to
// description_, so the description is not rewritten until something in it changes.
KeptTake::KeptTake(std::shared_ptr<TakeFile> file, std::string descriptionPath,
                   TakeDescription description, TakeNotes* notes, bool adopted)
    : file_(std::move(file)),
      descriptionPath_(std::move(descriptionPath)),
      notes_(notes),
      adopted_(adopted),
      description_(std::move(description)),
      written_(description_),
      describedAt_(Clock::now()) {
  flusher_ = std::thread([this] { flusherLoop(); });
  pthread_setname_np(flusher_.native_handle(), "take-flusher");
}

// The thread must be joined before its std::thread is destroyed, or the program would terminate.
// Nothing is flushed here.
KeptTake::~KeptTake() { stopFlusher(); }

std::unique_ptr<KeptTake> KeptTake::create(const std::string& folder, TakeDescription description,
                                           TakeNotes* notes, std::string& reason) {
  const auto cannot = [&](int error) {
    reason =
        unsafeText(diskFull(error) ? causeText(error, folder)
                                   : "无法在文件夹" + inQuotes(folder) + "中建立存放录音的文件（" +
                                         std::strerror(error) + "）");
    return nullptr;
  };
  if (const int error = makeFolder(folder); error != 0) return cannot(error);
  static std::atomic<unsigned> counter{0};
  std::shared_ptr<TakeFile> file;
  std::string id;
  int error = EEXIST;
  // Only a name already taken is worth another try, and the counter makes each try's name new:
  // started at 5000 by process 42, "take-5000-42-0" is followed by "take-5000-42-1". Any other
  // error ends the loop at once.
  for (int attempt = 0; attempt < 100 && !file && error == EEXIST; ++attempt) {
    id = std::string(kPrefix) + std::to_string(description.startedAtMs) + "-" +
         std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    file = TakeFile::create(joined(folder, id + std::string(kWave)), error);
  }
  if (!file) return cannot(error);
  description.process = ::getpid();
  const std::string descriptionPath = joined(folder, id + std::string(kDescription));
  // Written at once: a kill a moment later still leaves what the take is.
  if (const int written = writeDescription(descriptionPath, description, false); written != 0) {
    // Without a description the audio would be deleted at a later start anyway, so a half-made
    // take is not left behind.
    file->remove();
    return cannot(written);
  }
  return std::unique_ptr<KeptTake>(
      new KeptTake(std::move(file), descriptionPath, std::move(description), notes, false));
}

std::unique_ptr<KeptTake> KeptTake::adopt(LeftTake&& left, TakeNotes* notes, std::string& reason) {
  int error = 0;
  const std::string path = left.wavePath();
  const std::string descriptionPath = left.descriptionPath();
  TakeDescription description = left.description();
  // The descriptor is taken out of `left`, whose destructor would otherwise close it under the
  // TakeFile.
  std::shared_ptr<TakeFile> file = TakeFile::adopt(std::exchange(left.fd_, -1), path, error);
  if (!file) {
    reason = causeText(error, left.folder_);
    return nullptr;
  }
  description.process = ::getpid();
  return std::unique_ptr<KeptTake>(
      new KeptTake(std::move(file), descriptionPath, std::move(description), notes, true));
}

// Waking the thread gets the new mark into the description now rather than at the next tick; an
// unchanged mark wakes nobody.
void KeptTake::setSaved(bool saved) {
  std::lock_guard lock(mutex_);
  if (description_.saved == saved) return;
  description_.saved = saved;
  wake_.notify_all();
}

void KeptTake::noteUnsafe(int error) { file_->setUnsafe(error); }

void KeptTake::flushOnce(bool wait, bool describeNow) {
  // Counted before anything is sent, so a write that lands during the write-back still differs
  // from sentWrites_ next time and is sent then.
  const std::uint64_t writes = file_->writes();
  if (writes != sentWrites_ && file_->unsafeErrno() == 0) {
    // These three errors say that early write-back is not supported here, not that data was lost;
    // syncToDisk() below still does the work.
    if (file_->startWriteback() != 0 && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      noteUnsafe(errno);
    }
    sentWrites_ = writes;
  }
  // Skipped when nothing was sent since the last sync, so an idle take costs no disk wait.
  if (wait && syncedWrites_ != sentWrites_) {
    if (file_->syncToDisk() != 0) noteUnsafe(errno);
    syncedWrites_ = sentWrites_;
  }
  // Read after both steps above, so a failure in this very round already marks the description as
  // not whole.
  const int unsafe = file_->unsafeErrno();
  TakeDescription description;
  {
    std::lock_guard lock(mutex_);
    description_.frames = file_->frames();
    description_.whole = unsafe == 0;
    // The copy lets the slow write below run without mutex_, so setSaved() on the UI thread does
    // not wait for the disk.
    description = description_;
  }
  const bool lengthOnly = description.saved == written_.saved &&
                          description.whole == written_.whole &&
                          description.accompaniment == written_.accompaniment;
  if (!(description == written_) &&
      (describeNow || !lengthOnly || Clock::now() - describedAt_ >= kDescribeInterval)) {
    if (const int error = writeDescription(descriptionPath_, description, true); error != 0) {
      if (notes_ != nullptr) {
        notes_->setUnsafeReason(
            unsafeText("无法写入录音的说明（" + std::string(std::strerror(error)) + "）"));
      }
      unsafeShown_ = true;
    } else {
      written_ = description;
    }
    // Set after a failure too: written_ stays old, so the description is tried again, but a mere
    // change of length waits out the two seconds first.
    describedAt_ = Clock::now();
  }
  if (unsafe != 0 && !unsafeShown_) {
    const std::string folder = std::filesystem::path(file_->path()).parent_path().string();
    if (notes_ != nullptr) notes_->setUnsafeReason(unsafeText(causeText(unsafe, folder)));
    unsafeShown_ = true;
  }
}

// mutex_ is held except around flushOnce(), which locks it itself and would deadlock otherwise.
// `wait` alternates, so rounds at 250 ms only send and those at 500 ms also sync.
void KeptTake::flusherLoop() {
  bool wait = false;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const bool saved = description_.saved;
    wake_.wait_for(lock, kWritebackInterval, [&] { return stop_ || description_.saved != saved; });
    if (stop_) break;
    lock.unlock();
    flushOnce(wait, false);
    wait = !wait;
    lock.lock();
  }
}

// stop_ is set under the mutex so the wake-up cannot fall between the thread's check and its wait.
// A second call finds nothing to join, as when the destructor follows keep().
void KeptTake::stopFlusher() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (flusher_.joinable()) flusher_.join();
}

// flushOnce() uses sentWrites_, written_ and others without a lock, so the thread has to be gone
// before the UI thread calls it.
void KeptTake::keep() {
  stopFlusher();
  flushOnce(true, true);
}

// Stopped first, or the thread could write the description again after it was deleted.
void KeptTake::remove() {
  stopFlusher();
  ::unlink(descriptionPath_.c_str());
  file_->remove();
}

}  // namespace media

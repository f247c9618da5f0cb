// What the player and the recorder tell each other about the take without knowing each other:
// the accompaniment's address (the player's word, which the recorder keeps with the take) and why
// the take is no longer safe against a crash (the recorder's word, which the player's face
// shows). The program makes one and hands it to both.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace media {

class TakeNotes {
 public:
  // Any thread. The address the player was last given, as the singer typed it.
  void setAccompaniment(std::string_view address) {
    std::lock_guard lock(mutex_);
    accompaniment_ = address;
  }
  std::string accompaniment() const {
    std::lock_guard lock(mutex_);
    return accompaniment_;
  }

  // Any thread. Why what is recorded now would be lost to a crash, a kill or a power cut, in
  // Chinese for the singer; empty while the take is safe (or none is open).
  void setUnsafeReason(std::string_view reason) {
    std::lock_guard lock(mutex_);
    if (unsafeReason_ == reason) return;
    unsafeReason_ = reason;
    ++revision_;
  }
  std::string unsafeReason() const {
    std::lock_guard lock(mutex_);
    return unsafeReason_;
  }
  // Any thread. Counts the changes of the reason, so a face that reads often copies it only
  // when it changed.
  std::uint64_t unsafeRevision() const {
    std::lock_guard lock(mutex_);
    return revision_;
  }

 private:
  mutable std::mutex mutex_;
  std::string accompaniment_;
  std::string unsafeReason_;
  std::uint64_t revision_ = 0;
};

}  // namespace media

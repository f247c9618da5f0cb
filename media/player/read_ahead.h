// Keeps the bytes of a TemporaryMapping that are about to be read in memory and mapped, so the
// audio thread that reads them never waits for the disk nor takes a page fault, and lets go of
// the rest, so what was played does not stay in the process.
//
// It keeps a window around each of two heads: the place the render reads now, which the render
// publishes with an atomic store and a thread of its own follows, and the place the UI last
// sent it to (a play, a seek, a pause), which is made resident before the command is given, so
// the render finds it in memory from its first block on. What the writer appends inside a
// window is kept at once, before it is published.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <thread>

#include "media/player/temporary_mapping.h"

namespace media {

class ReadAhead {
 public:
  static constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();

  // How much is kept around a head, in bytes.
  struct Reach {
    std::size_t ahead = 0;   // after it
    std::size_t behind = 0;  // before it
    std::size_t atOnce = 0;  // after the UI's head, made resident within prepare() itself
  };

  ReadAhead(TemporaryMapping& bytes, Reach reach);
  // Any thread but the audio thread. Lets go of everything and ends the thread.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Audio thread, lock-free: it reads from byte `at` now, or reads nothing (kNowhere).
  void follow(std::size_t at) noexcept { followed_.store(at, std::memory_order_relaxed); }

  // UI thread (never the audio thread). The render is about to be sent to byte `at`, to play on
  // from there (`runs`) or to stand there until the next command: the first atOnce bytes there
  // are resident when this returns, the rest of the window soon after. Starts the thread on
  // first use.
  void prepare(std::size_t at, bool runs);
  // UI thread. Nothing is read any more: no head, and everything is let go.
  void forget();

  // Writer thread. Bytes exist up to `end` now (before they are published to readers).
  void written(std::size_t end);

 private:
  struct Window {
    std::size_t from = 0;
    std::size_t to = 0;
  };
  // The windows around the heads, sorted and merged, within what was written; returns how many.
  int windows(Window (&out)[2]) const;
  // Keeps the windows and lets go of everything else that was written.
  void apply();
  void run();

  TemporaryMapping& bytes_;
  const Reach reach_;
  std::atomic<std::size_t> followed_{kNowhere};

  std::mutex mutex_;  // guards everything below
  std::condition_variable poked_;
  bool poke_ = false;
  bool stopping_ = false;
  std::size_t prepared_ = kNowhere;
  bool halted_ = false;  // the render was last sent to stand: only a command moves it
  std::size_t written_ = 0;
  Window applied_[2];
  int appliedCount_ = 0;
  bool everApplied_ = false;
  std::thread thread_;
};

}  // namespace media

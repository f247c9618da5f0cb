#include "media/player/read_ahead.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

namespace media {

namespace {

// Windows start and end on steps this large, so they move about once a second while playing
// rather than at every block. The page cache holds the file in folios of up to this much (the
// writer's pieces, and what the system reads ahead), each at an offset that is a multiple of
// its size, and the system locks a folio only where a window holds all of it: on these steps,
// every folio lies wholly inside a window or wholly outside.
constexpr std::size_t kGranule = std::size_t{256} << 10;

// How often the thread looks where the render is: while it moves, and while it stands on a run
// (a server lost, the end reached), when a clock that runs again can move it without a command
// that wakes the thread. Sent to stand, and standing, it moves only by a command: the thread
// waits for that, and a waiting player wakes nobody.
constexpr auto kWhileMoving = std::chrono::milliseconds(250);
constexpr auto kWhileStanding = std::chrono::seconds(1);

std::size_t down(std::size_t at) { return at / kGranule * kGranule; }
std::size_t up(std::size_t at) { return (at + kGranule - 1) / kGranule * kGranule; }

}  // namespace

ReadAhead::ReadAhead(TemporaryMapping& bytes, Reach reach) : bytes_(bytes), reach_(reach) {}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  poked_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ReadAhead::prepare(std::size_t at, bool runs) {
  std::lock_guard lock(mutex_);
  prepared_ = at;
  halted_ = !runs;
  if (at < written_) bytes_.keepResident(at, std::min(written_, at + reach_.atOnce));
  if (!thread_.joinable()) {
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "read-ahead");
      run();
    });
  }
  poke_ = true;
  poked_.notify_all();
}

void ReadAhead::forget() {
  std::lock_guard lock(mutex_);
  prepared_ = kNowhere;
  followed_.store(kNowhere, std::memory_order_relaxed);
  apply();
}

void ReadAhead::written(std::size_t end) {
  std::lock_guard lock(mutex_);
  const std::size_t before = written_;
  written_ = end;
  if (!thread_.joinable()) return;  // never prepared: nothing is read
  Window kept[2];
  const int count = windows(kept);
  for (int i = 0; i < count; ++i) {
    const std::size_t from = std::max(kept[i].from, before);
    if (from < kept[i].to) bytes_.keepResident(from, kept[i].to);
  }
}

int ReadAhead::windows(Window (&out)[2]) const {
  int count = 0;
  for (const std::size_t head : {followed_.load(std::memory_order_relaxed), prepared_}) {
    if (head == kNowhere || head >= written_) continue;
    const Window window{down(head - std::min(head, reach_.behind)),
                        std::min(written_, up(head + reach_.ahead))};
    out[count++] = window;
  }
  if (count == 2) {
    if (out[1].from < out[0].from) std::swap(out[0], out[1]);
    if (out[1].from <= out[0].to) {
      out[0].to = std::max(out[0].to, out[1].to);
      count = 1;
    }
  }
  return count;
}

void ReadAhead::apply() {
  Window kept[2];
  const int count = windows(kept);
  // Kept again each time: a storage that moved (a full folder) has lost what was locked.
  for (int i = 0; i < count; ++i) bytes_.keepResident(kept[i].from, kept[i].to);
  const bool changed = !everApplied_ || count != appliedCount_ ||
                       !std::equal(kept, kept + count, applied_, [](Window a, Window b) {
                         return a.from == b.from && a.to == b.to;
                       });
  if (!changed) return;
  // Everything else written is let go: what was played, and whatever a reader touched beyond
  // the windows (a render running faster than the thread looks, as in a test).
  std::size_t from = 0;
  for (int i = 0; i < count; ++i) {
    bytes_.letGo(from, kept[i].from);
    from = kept[i].to;
  }
  bytes_.letGo(from, up(written_));
  std::copy(kept, kept + count, applied_);
  appliedCount_ = count;
  everApplied_ = true;
}

void ReadAhead::run() {
  std::unique_lock lock(mutex_);
  std::size_t seen = kNowhere;
  while (!stopping_) {
    apply();
    const std::size_t now = followed_.load(std::memory_order_relaxed);
    const bool moving = now != seen;
    seen = now;
    const auto woken = [this] { return stopping_ || poke_; };
    if ((now == kNowhere && prepared_ == kNowhere) || (halted_ && !moving)) {
      poked_.wait(lock, woken);
    } else {
      poked_.wait_for(lock, moving ? kWhileMoving : kWhileStanding, woken);
    }
    poke_ = false;
  }
}

}  // namespace media

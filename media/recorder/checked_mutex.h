// A mutex that knows whether the calling thread holds it, so that a class whose owner serialises
// it under a mutex can assert, in each of its functions, that the caller holds that mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace media {

class CheckedMutex {
 public:
  void lock() {
    mutex_.lock();
    holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() {
    holder_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

  // True only in the thread that holds the mutex. Relaxed is enough: a thread always reads back
  // its own latest store, so it sees its own id exactly while it holds the lock, and never sees
  // it once it has stored the empty id on unlocking.
  bool heldHere() const {
    return holder_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> holder_{};
};

}  // namespace media

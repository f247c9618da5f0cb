// A fixed-size lock-free ring for one producer thread and one consumer thread. The producer
// never waits: when there is no room it says so and the caller drops what it meant to push.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

namespace audio {

template <typename T>
class SpscRing {
 public:
  // Any thread, before use. Room for at least `capacity` items (rounded up to a power of two).
  explicit SpscRing(std::size_t capacity)
      : size_(roundUp(capacity)), mask_(size_ - 1), items_(std::make_unique<T[]>(size_)) {}

  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t capacity() const noexcept { return size_; }

  // Producer thread. Items that can be pushed now.
  std::size_t writable() const noexcept {
    return size_ - (tail_.load(std::memory_order_relaxed) - head_.load(std::memory_order_acquire));
  }

  // Producer thread. Pushes all of `items`, or nothing when they do not fit; never allocates.
  bool push(std::span<const T> items) noexcept {
    if (items.size() > writable()) return false;
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < items.size(); ++i) items_[(tail + i) & mask_] = items[i];
    tail_.store(tail + items.size(), std::memory_order_release);
    return true;
  }
  bool push(const T& item) noexcept { return push(std::span<const T>(&item, 1)); }

  // Consumer thread. Items that can be popped now.
  std::size_t readable() const noexcept {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_relaxed);
  }

  // Consumer thread. Pops exactly `out.size()` items, or nothing when fewer are there.
  bool pop(std::span<T> out) noexcept {
    if (out.size() > readable()) return false;
    const std::size_t head = head_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = items_[(head + i) & mask_];
    head_.store(head + out.size(), std::memory_order_release);
    return true;
  }
  bool pop(T& item) noexcept { return pop(std::span<T>(&item, 1)); }

 private:
  static std::size_t roundUp(std::size_t n) {
    std::size_t size = 1;
    while (size < n) size <<= 1;
    return size;
  }

  const std::size_t size_;
  const std::size_t mask_;
  std::unique_ptr<T[]> items_;
  // Counters run freely; their difference is the fill. Apart, so the threads do not share a line.
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace audio

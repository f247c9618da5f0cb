// Waiting for another thread to bring something about, with a deadline so that a fault fails
// the test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Asks `done` every `step` until it says yes or `limit` has passed; its last answer. `limit` is
// what a loaded machine may need, not what the code promises: a fault shows as never, not late.
template <typename Done>
bool waitUntil(Done&& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace test_support

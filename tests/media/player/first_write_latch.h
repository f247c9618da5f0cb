// A page of memory that holds the first thread to write into it until the test lets it go, and
// tells the test when it is held: a way to stop another thread at a known point of its work (a
// render at its first write into the block it was handed) and to act while it stands there.
// Built on userfaultfd: the writer waits in the kernel, with no signal handler and nothing the
// sanitizers could get in the way of.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace media::testing {

class FirstWriteLatch {
 public:
  // Maps one page, untouched, and watches it. Where the system does not let the process catch
  // its own page faults, ready() is false and why() says why.
  FirstWriteLatch();
  // Lets a held writer go first.
  ~FirstWriteLatch();
  FirstWriteLatch(const FirstWriteLatch&) = delete;
  FirstWriteLatch& operator=(const FirstWriteLatch&) = delete;

  bool ready() const { return page_ != nullptr; }
  const std::string& why() const { return why_; }

  // The page, as floats; the test itself must not touch it before release().
  float* floats() const { return static_cast<float*>(page_); }
  std::size_t bytes() const { return bytes_; }

  // Test thread. Waits until a thread has touched the page and is held there; false if none did
  // within `limit`.
  bool waitUntilHeld(std::chrono::milliseconds limit);
  // Test thread. Lets the held thread go on; the page then reads as zeros until it writes.
  void release();

 private:
  int fd_ = -1;
  void* page_ = nullptr;
  std::size_t bytes_ = 0;
  bool held_ = false;
  std::string why_;
};

}  // namespace media::testing

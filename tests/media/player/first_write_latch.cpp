/*
 * Stops a writing thread by leaving its page fault unanswered. The constructor registers an
 * untouched page with userfaultfd, waitUntilHeld() reads the fault's message, and release()
 * answers it by copying in a page of zeros. page_ is set last, after each step has succeeded, so
 * it doubles as the sign of readiness, and held_ is true from a fault being read until it is
 * answered.
 */
#include "tests/media/player/first_write_latch.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace media::testing {

namespace {
std::string systemError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}
}  // namespace

FirstWriteLatch::FirstWriteLatch() {
  bytes_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // User-mode faults only: all a latch on a thread's own writes needs, and allowed to processes
  // without the privilege of catching the kernel's.
  fd_ = static_cast<int>(syscall(SYS_userfaultfd, O_CLOEXEC | O_NONBLOCK | UFFD_USER_MODE_ONLY));
  if (fd_ < 0) {
    why_ = systemError("userfaultfd");
    return;
  }
  uffdio_api api{.api = UFFD_API};
  if (ioctl(fd_, UFFDIO_API, &api) != 0) {
    // The constructor still completes on an early return, so the destructor closes fd_.
    why_ = systemError("UFFDIO_API");
    return;
  }
  void* page = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    why_ = systemError("mmap");
    return;
  }
  // Missing mode reports the first touch of a page with no memory behind it yet, a read as well as
  // a write.
  uffdio_register watch{.range = {.start = reinterpret_cast<std::uintptr_t>(page), .len = bytes_},
                        .mode = UFFDIO_REGISTER_MODE_MISSING};
  if (ioctl(fd_, UFFDIO_REGISTER, &watch) != 0) {
    // The error text is taken before munmap(), which may change errno.
    why_ = systemError("UFFDIO_REGISTER");
    munmap(page, bytes_);
    return;
  }
  page_ = page;
}

FirstWriteLatch::~FirstWriteLatch() {
  release();
  if (page_ != nullptr) munmap(page_, bytes_);
  if (fd_ >= 0) close(fd_);
}

bool FirstWriteLatch::waitUntilHeld(std::chrono::milliseconds limit) {
  if (!ready()) return false;
  pollfd entry{.fd = fd_, .events = POLLIN};
  // A timeout gives 0 and an error -1; both count as not held.
  if (poll(&entry, 1, static_cast<int>(limit.count())) <= 0) return false;
  uffd_msg message{};
  if (read(fd_, &message, sizeof message) != static_cast<ssize_t>(sizeof message)) return false;
  held_ = message.event == UFFD_EVENT_PAGEFAULT;
  return held_;
}

void FirstWriteLatch::release() {
  if (!held_) return;
  // Cleared first, so a second call, such as the destructor's, does nothing.
  held_ = false;
  // A page of zeros put in place wakes the writer, whose write then goes through.
  const std::vector<std::byte> zeros(bytes_);
  uffdio_copy fill{.dst = reinterpret_cast<std::uintptr_t>(page_),
                   .src = reinterpret_cast<std::uintptr_t>(zeros.data()),
                   .len = bytes_,
                   .mode = 0};
  ioctl(fd_, UFFDIO_COPY, &fill);
}

}  // namespace media::testing

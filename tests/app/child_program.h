// The program run as a child process, for the tests that end it from outside: its standard
// output read line by line with a deadline, a signal sent, its end waited for; and the files it
// left.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temporary_folder.h"

namespace test_support {

// The child program, its stdout read line by line with a deadline.
class Child {
 public:
  // Runs `program` with `arguments`, its kept takes in `state` (XDG_STATE_HOME).
  Child(const std::string& program, const std::filesystem::path& state,
        const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::setenv("XDG_STATE_HOME", state.c_str(), 1);
      std::vector<char*> argv;
      std::string path = program;
      argv.push_back(path.data());
      std::vector<std::string> copies = arguments;
      for (std::string& a : copies) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      std::_Exit(127);
    }
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(fd_);
  }

  // The next line, or none once `limit` has passed or the child has closed its end.
  std::optional<std::string> line(std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const std::size_t end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Reads lines until `until` says stop; the last take position heard ("at MS"), in frames (48 a
  // millisecond).
  bool readUntil(const std::function<bool(const std::string&)>& until, long long& heard,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::optional<std::string> next = line(1s);
      if (!next) continue;
      if (next->starts_with("at ")) heard = std::stoll(next->substr(3)) * 48;
      if (until(*next)) return true;
    }
    return false;
  }
  void signal(int number) { ::kill(pid_, number); }
  // Waits for the child's end; its wait status, none after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        return status;
      }
      line(10ms);
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool waited_ = false;
  std::string buffer_;
};

}  // namespace test_support

// A file system of a few hundred KiB of its own, mounted on a folder (a tmpfs), so a test can
// fill a disk for real. Mounting needs root: elsewhere mounted() is false and a test should skip.
// Unmounted when destroyed.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

class SmallFileSystem {
 public:
  // Makes the folder when it is not there yet, and mounts `bytes` of room on it.
  SmallFileSystem(const std::string& path, std::size_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace test_support

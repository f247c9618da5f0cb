/*
 * Mounts a size-limited tmpfs on a folder and detaches it on destruction.
 */
#include "tests/support/small_file_system.h"

#include <sys/mount.h>
#include <sys/stat.h>

namespace test_support {

SmallFileSystem::SmallFileSystem(const std::string& path, std::size_t bytes) : path_(path) {
  ::mkdir(path_.c_str(), 0755);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  // Detaching lazily works even while a file in it is still open.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace test_support

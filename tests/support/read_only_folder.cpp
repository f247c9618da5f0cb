/*
 * Locks a folder by mount or by mode bits, depending on the effective user, and undoes it on
 * destruction.
 */
#include "tests/support/read_only_folder.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_support {

ReadOnlyFolder::ReadOnlyFolder(const std::string& path) : path_(path) {
  ::mkdir(path_.c_str(), 0755);
  if (::geteuid() == 0) {
    // Two steps, because Linux ignores the read-only flag on the call that makes a bind mount;
    // only a remount applies it.
    mounted_ = ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (mounted_)
      ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
  } else {
    ::chmod(path_.c_str(), 0555);
  }
}

ReadOnlyFolder::~ReadOnlyFolder() {
  // The mount goes first, since a mode cannot be changed through a read-only one.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  ::chmod(path_.c_str(), 0755);
}

bool ReadOnlyFolder::readOnly() const {
  const std::string probe = path_ + "/probe";
  const int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY, 0644);
  if (fd < 0) return true;
  ::close(fd);
  ::unlink(probe.c_str());
  return false;
}

}  // namespace test_support

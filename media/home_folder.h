// Where a user's home folder is: the one place both components look it up, so that "~" in an
// accompaniment's address and the take's default folder agree.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace media {

// The home folder of `user`, or of whoever runs the program when `user` is empty: $HOME when it
// is set and not empty, else the password database's entry. Empty when neither knows.
inline std::string homeFolder(std::string_view user = {}) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  }
  // Large enough for any entry the C library returns; getpw*_r says so if it is not.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int status =
      user.empty()
          ? getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)
          : getpwnam_r(std::string(user).c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (status != 0 || found == nullptr || found->pw_dir == nullptr) return {};
  return found->pw_dir;
}

}  // namespace media

/*
 * Creates a uniquely named folder and removes it with its contents, throwing when creation fails
 * but ignoring errors on removal.
 */
#include "tests/support/temporary_folder.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace test_support {

TemporaryFolder::TemporaryFolder(const std::string& prefix, const std::filesystem::path& parent) {
  // mkdtemp needs the six X's at the end and overwrites them in place, so the string must be a
  // writable copy.
  std::string pattern = (parent / (prefix + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  for (auto entry = std::filesystem::recursive_directory_iterator(path_, ignored);
       entry != std::filesystem::recursive_directory_iterator(); entry.increment(ignored)) {
    // The iterator enters a folder only on the next increment, so one locked by a test is opened
    // up just in time.
    if (entry->is_directory(ignored))
      std::filesystem::permissions(entry->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace test_support

// A fresh folder of the test's own, removed with all it holds when the test ends; and the files
// a folder holds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

class TemporaryFolder {
 public:
  // Made under `parent` (/tmp unless told: a test that writes gigabytes asks for /var/tmp, which
  // is on disk where /tmp may be memory), named after `prefix` and made unique.
  explicit TemporaryFolder(const std::string& prefix = "belmirra-test",
                           const std::filesystem::path& parent = "/tmp");
  // Gives itself write permission back first, so that a folder a test locked still goes.
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The files in `folder` whose names end in `suffix`.
inline std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder,
                                                  const std::string& suffix) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().string().ends_with(suffix)) found.push_back(entry.path());
  }
  return found;
}

}  // namespace test_support

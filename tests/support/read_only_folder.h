// A folder nobody may write into, root included: for root a read-only bind mount of the folder
// on itself (root ignores mode bits), for anyone else its mode bits. Writable again when
// destroyed.
#pragma once

#include <string>

namespace test_support {

class ReadOnlyFolder {
 public:
  // Makes the folder when it is not there yet.
  explicit ReadOnlyFolder(const std::string& path);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // Whether creating a file in it really fails: root without the right to mount cannot make
  // one, and a test should skip then.
  bool readOnly() const;

 private:
  std::string path_;
  bool mounted_ = false;
};

}  // namespace test_support

/*
 * Keeps a map from device pair to correction, in frames in memory and in milliseconds on disk. The
 * constructor fills the map from the file, find() and set() touch only the map, and save() writes
 * all of it out again. A change made with set() therefore reaches the next run only if save()
 * follows. Reading and writing apply the same limits to device names, so a line that save() writes
 * can be split back into its four fields.
 */
#include "audio/latency_corrections.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace audio {
namespace {

constexpr const char* kHeader =
    "# Belmirra: the latency the sound server does not report, measured for each pair of\n"
    "# output and input devices. Fields, tab-separated: backend, output, input, milliseconds.\n";

// HOME wins when set and not empty; otherwise the user database is asked, and an empty string
// means neither gave a folder.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r() returns 0 even when the user has no entry and tells so only by a null `found`, so
  // both are checked.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return {};
  return found->pw_dir;
}

// A tab would split the name into two fields and a line break would split the record.
bool writable(const std::string& name) {
  return !name.empty() && name.find_first_of("\t\n\r") == std::string::npos;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> result;
  std::size_t from = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', from);
    // On the last field `tab` is npos, and substr() cuts the oversized count at the end of the
    // line. Empty fields are kept: two tabs in a row yield an empty string between them.
    result.push_back(line.substr(from, tab - from));
    if (tab == std::string::npos) return result;
    from = tab + 1;
  }
}

std::string failure(const char* what, int error) {
  return std::string(what) + "：" + std::strerror(error);
}

// Writes all of `text` to `fd`; errno on failure.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write() may take only part of the text, so the loop goes on from what was accepted.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::filesystem::path LatencyCorrections::defaultFile() {
  std::filesystem::path config;
  // Only an absolute path counts; a relative one would depend on the folder the program was
  // started in.
  if (const char* home = std::getenv("XDG_CONFIG_HOME"); home != nullptr && *home == '/') {
    config = home;
  } else if (const std::string home = homeFolder(); !home.empty()) {
    config = std::filesystem::path(home) / ".config";
  } else {
    return {};
  }
  return config / "belmirra" / "latency-corrections";
}

LatencyCorrections::LatencyCorrections(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.empty()) return;
  std::ifstream in(file_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = fields(line);
    if (f.size() != 4 || !writable(f[1]) || !writable(f[2])) continue;
    double milliseconds = 0.0;
    const char* end = f[3].data() + f[3].size();
    const auto [parsed, error] = std::from_chars(f[3].data(), end, milliseconds);
    // The number must fill its whole field, so "12.5ms" is passed over. from_chars() also accepts
    // "inf" and "nan", hence the finite check.
    if (error != std::errc() || parsed != end || !std::isfinite(milliseconds)) continue;
    // 12.5 in the file becomes 600 frames at 48 a millisecond. A later line for the same pair
    // replaces an earlier one.
    corrections_[{.server = f[0], .output = f[1], .input = f[2]}] =
        milliseconds * static_cast<double>(kFramesPerMillisecond);
  }
}

std::optional<double> LatencyCorrections::find(const DevicePair& pair) const {
  const auto found = corrections_.find(pair);
  if (found == corrections_.end()) return std::nullopt;
  return found->second;
}

void LatencyCorrections::set(const DevicePair& pair, std::optional<double> frames) {
  if (frames) {
    corrections_[pair] = *frames;
  } else {
    corrections_.erase(pair);
  }
}

std::string LatencyCorrections::save() const {
  if (file_.empty()) return {};
  std::string text = kHeader;
  for (const auto& [pair, frames] : corrections_) {
    if (!writable(pair.output) || !writable(pair.input) ||
        pair.server.find_first_of("\t\n\r") != std::string::npos)
      continue;
    char number[64];
    // Without a precision to_chars() gives the shortest text that reads back as the same double,
    // with a decimal point in any locale.
    const auto [end, error] = std::to_chars(number, number + sizeof number,
                                            frames / static_cast<double>(kFramesPerMillisecond));
    if (error != std::errc()) continue;
    text += pair.server + '\t' + pair.output + '\t' + pair.input + '\t' + std::string(number, end) +
            '\n';
  }

  const std::filesystem::path folder = file_.parent_path();
  std::error_code made;
  std::filesystem::create_directories(folder, made);
  if (made) return failure("无法保存延迟校准", made.value());
  // The temporary file lies in the target's own folder because rename() cannot cross file systems.
  std::string temporary = (folder / ("." + file_.filename().string() + ".XXXXXX")).string();
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return failure("无法保存延迟校准", errno);
  const bool written = writeAll(fd, text) && fsync(fd) == 0;
  // Taken before close(), which may overwrite errno.
  const int writeError = errno;
  // close() stands first in the condition so that the descriptor is closed even when writing
  // failed.
  if (::close(fd) != 0 || !written) {
    const int error = written ? errno : writeError;
    ::unlink(temporary.c_str());
    return failure("无法保存延迟校准", error);
  }
  if (std::rename(temporary.c_str(), file_.c_str()) != 0) {
    // Saved before unlink() can change it.
    const int error = errno;
    ::unlink(temporary.c_str());
    return failure("无法保存延迟校准", error);
  }
  // The rename itself is on the disk once the folder is.
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace audio

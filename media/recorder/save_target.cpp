#include "media/recorder/save_target.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <unistd.h>

#include "media/home_folder.h"
#include "media/recorder/in_quotes.h"

namespace media {

namespace fs = std::filesystem;

namespace {

// Longest file name, in bytes, where the file system cannot be asked (Linux's NAME_MAX, which
// every common desktop file system shares).
constexpr long kUsualNameMax = NAME_MAX;

// Links followed before giving up on a loop of them; the kernel's own limit.
constexpr int kMaxLinkHops = 40;

// The user's home folder; the root when nothing knows it, so paths under it stay absolute.
std::string homeOrRoot() {
  const std::string home = homeFolder();
  return home.empty() ? "/" : home;
}

// Blanks as a singer types them: ASCII white space and the ideographic space of a Chinese
// input method (U+3000, three bytes in UTF-8).
bool onlyBlanks(std::string_view text) {
  constexpr std::string_view kIdeographicSpace = "\u3000";
  while (!text.empty()) {
    if (text.starts_with(kIdeographicSpace)) {
      text.remove_prefix(kIdeographicSpace.size());
    } else if (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')) {
      text.remove_prefix(1);
    } else {
      return false;
    }
  }
  return true;
}

// A name ending in "/", ".", ".." names a folder, not a file.
bool namesAFolder(const fs::path& path) {
  const fs::path name = path.filename();
  return name.empty() || name == "." || name == "..";
}

// A take is a WAV file: a name that does not say what it is gets the extension that does.
fs::path withExtension(fs::path path) {
  const std::string extension = path.extension().string();
  if (extension == ".") {
    path += "wav";
  } else if (extension.empty()) {
    path += ".wav";
  }
  return path;
}

// Replace the file a link points to, not the link.
fs::path followLinks(fs::path path) {
  std::error_code error;
  for (int hops = 0; hops < kMaxLinkHops && fs::is_symlink(fs::symlink_status(path, error));
       ++hops) {
    const fs::path link = fs::read_symlink(path, error);
    if (error) break;
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  return path;
}

long nameMax(const std::string& folder) {
  const long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return max > 0 ? max : kUsualNameMax;
}

}  // namespace

std::string saveFailure(const std::string& path, const std::string& reason) {
  return "无法把录音保存到" + inQuotes(path) + "：" + reason;
}

std::string musicFolder() {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  const fs::path config = configHome != nullptr && *configHome != '\0'
                              ? fs::path(configHome)
                              : fs::path(homeOrRoot()) / ".config";
  std::ifstream dirs(config / "user-dirs.dirs");
  for (std::string line; std::getline(dirs, line);) {
    constexpr std::string_view kKey = "XDG_MUSIC_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.starts_with("$HOME")) value = homeOrRoot() + value.substr(5);
    // A folder equal to home means "none" by convention; only an absolute one is usable.
    if (!value.empty() && value.front() == '/' && fs::path(value) != fs::path(homeOrRoot())) {
      return value;
    }
  }
  return (fs::path(homeOrRoot()) / "Music").string();
}

SaveTarget locateSaveTarget(std::string_view fileName) {
  SaveTarget target;
  if (onlyBlanks(fileName)) {
    target.error = "无法保存录音：没有给出文件名。";
    return target;
  }
  const std::string name(fileName);
  fs::path path;
  if (name.starts_with("~/")) {
    path = fs::path(homeOrRoot()) / name.substr(2);
  } else if (name.find('/') == std::string::npos) {
    path = fs::path(musicFolder()) / name;
  } else {
    std::error_code error;
    path = fs::absolute(name, error);
    if (error) path = name;
  }
  if (namesAFolder(path)) {
    target.folder = path.string();
    target.error = "无法保存录音：没有给出文件名（" + inQuotes(target.folder) +
                   "是文件夹的名字），请在后面加上文件名。";
    return target;
  }
  path = followLinks(withExtension(path));
  target.path = path.string();
  target.folder = path.parent_path().string();
  return target;
}

SaveTarget resolveSaveTarget(std::string_view fileName) {
  SaveTarget target = locateSaveTarget(fileName);
  if (!target.error.empty()) return target;
  const auto fail = [&](const std::string& reason) {
    target.error = saveFailure(target.path, reason);
    return target;
  };

  std::error_code error;
  if (target.folder == musicFolder()) {
    fs::create_directories(target.folder, error);
    if (error) {
      return fail("无法建立音乐文件夹" + inQuotes(target.folder) + "（" + error.message() + "）。");
    }
  }
  if (fs::is_directory(fs::status(target.path, error))) {
    return fail("这是一个文件夹，请换一个文件名。");
  }
  const fs::file_status folderStatus = fs::status(target.folder, error);
  if (!fs::exists(folderStatus)) return fail("文件夹" + inQuotes(target.folder) + "不存在。");
  if (!fs::is_directory(folderStatus)) return fail(inQuotes(target.folder) + "不是文件夹。");
  const std::string leaf = fs::path(target.path).filename().string();
  const long limit = nameMax(target.folder);
  if (static_cast<long>(leaf.size()) > limit) {
    return fail("文件名太长（" + std::to_string(leaf.size()) + " 个字节，这里最多 " +
                std::to_string(limit) + " 个字节，一个汉字占 3 个字节），请换一个短一点的名字。");
  }
  return target;
}

}  // namespace media

#include "media/recorder/save_target.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace media {

namespace fs = std::filesystem;

namespace {

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "/";
}

std::string inQuotes(const std::string& text) { return "“" + text + "”"; }

}  // namespace

std::string musicFolder() {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  const fs::path config = configHome != nullptr && *configHome != '\0'
                              ? fs::path(configHome)
                              : fs::path(homeFolder()) / ".config";
  std::ifstream dirs(config / "user-dirs.dirs");
  for (std::string line; std::getline(dirs, line);) {
    constexpr std::string_view kKey = "XDG_MUSIC_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.starts_with("$HOME")) value = homeFolder() + value.substr(5);
    // A folder equal to home means "none" by convention; only an absolute one is usable.
    if (!value.empty() && value.front() == '/' && fs::path(value) != fs::path(homeFolder())) {
      return value;
    }
  }
  return (fs::path(homeFolder()) / "Music").string();
}

SaveTarget resolveSaveTarget(std::string_view fileName) {
  SaveTarget target;
  if (fileName.empty()) {
    target.error = "无法保存录音：没有给出文件名。";
    return target;
  }
  std::string name(fileName);
  fs::path path;
  if (name.starts_with("~/")) {
    path = fs::path(homeFolder()) / name.substr(2);
  } else if (name.find('/') == std::string::npos) {
    const fs::path music = musicFolder();
    std::error_code error;
    fs::create_directories(music, error);
    if (error) {
      target.error = "无法保存录音：无法建立音乐文件夹" + inQuotes(music.string()) + "（" +
                     error.message() + "）。";
      return target;
    }
    path = music / name;
  } else {
    path = name;
  }
  if (path.filename().empty()) {
    target.error = "无法保存录音：" + inQuotes(name) + "是一个文件夹，请给出文件名。";
    return target;
  }

  // Replace the file a link points to, not the link.
  std::error_code error;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(path, error)); ++hops) {
    const fs::path link = fs::read_symlink(path, error);
    if (error) break;
    path = link.is_absolute() ? link : path.parent_path() / link;
  }

  if (fs::is_directory(fs::status(path, error))) {
    target.error = "无法保存录音：" + inQuotes(path.string()) + "是一个文件夹，请换一个文件名。";
    return target;
  }
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const fs::file_status folderStatus = fs::status(folder, error);
  if (!fs::exists(folderStatus)) {
    target.error = "无法保存录音：文件夹" + inQuotes(folder.string()) + "不存在。";
    return target;
  }
  if (!fs::is_directory(folderStatus)) {
    target.error = "无法保存录音：" + inQuotes(folder.string()) + "不是文件夹。";
    return target;
  }
  target.path = path.string();
  target.folder = folder.string();
  return target;
}

}  // namespace media

/*
 * Turns a take's description into a few lines of text and back, and keeps that text in a file.
 * Writing goes from the fields through escaping to a temporary file that is renamed into place;
 * reading takes the whole file and parses it line by line. The two directions must agree on the
 * first line, the keys and the escapes, so a change to one needs the same change in the other.
 * Nothing is shared between calls but the files themselves.
 */
#include "media/recorder/take_description.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace media {

namespace {

constexpr const char* kFirstLine = "belmirra take 1";

// A value on one line: backslashes and line breaks escaped.
std::string escaped(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Undoes escaped() in a single pass, so an escaped backslash is never taken for the start of the
// next escape: `a\\nb` gives back `a\nb` with a real backslash, not a line break. A lone backslash
// at the end is kept.
std::string unescaped(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      out += value[i];
    }
  }
  return out;
}

// True only when the whole of `text` is one number that fits T: "12x", " 12" and an empty text
// fail.
template <typename T>
bool number(const std::string& text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

int writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing sets no errno, so it is reported as a full disk rather than tried
    // forever.
    if (n <= 0) return n < 0 ? errno : ENOSPC;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::string describe(const TakeDescription& d) {
  std::ostringstream out;
  out << kFirstLine << '\n'
      << "accompaniment=" << escaped(d.accompaniment) << '\n'
      << "file-name=" << escaped(d.fileName) << '\n'
      << "started-at-ms=" << d.startedAtMs << '\n'
      << "frames=" << d.frames << '\n'
      << "saved=" << (d.saved ? 1 : 0) << '\n'
      << "whole=" << (d.whole ? 1 : 0) << '\n'
      << "process=" << d.process << '\n';
  return out.str();
}

std::optional<TakeDescription> parseDescription(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kFirstLine) return std::nullopt;
  TakeDescription d;
  int fields = 0;
  while (std::getline(in, line)) {
    // The first "=" splits the line, so a value may hold more of them unescaped.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    int flag = 0;
    bool ok = true;
    if (key == "accompaniment") {
      d.accompaniment = unescaped(value);
    } else if (key == "file-name") {
      d.fileName = unescaped(value);
    } else if (key == "started-at-ms") {
      ok = number(value, d.startedAtMs);
    } else if (key == "frames") {
      ok = number(value, d.frames);
    } else if (key == "saved") {
      ok = number(value, flag);
      d.saved = flag != 0;
    } else if (key == "whole") {
      ok = number(value, flag);
      d.whole = flag != 0;
    } else if (key == "process") {
      ok = number(value, d.process);
    } else {
      // Unknown keys are passed over uncounted.
      continue;
    }
    if (!ok) return std::nullopt;
    ++fields;
  }
  // Every field there: a description cut short is none.
  if (fields < 7) return std::nullopt;
  return d;
}

int writeDescription(const std::string& path, const TakeDescription& description, bool durable) {
  const std::string temporary = path + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int error = writeAll(fd, describe(description));
  // Flushed before the rename, so that after a crash `path` does not name a file whose text never
  // reached the disk.
  if (error == 0 && durable && ::fdatasync(fd) != 0) error = errno;
  // Closed even after a failure, but the first error is the one reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) ::unlink(temporary.c_str());
  return error;
}

std::optional<TakeDescription> readDescription(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return parseDescription(text.str());
}

}  // namespace media

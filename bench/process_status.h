// A figure of this process's /proc status (VmRSS, RssAnon, RssFile, VmHWM...), for the
// benchmarks that report memory.
#pragma once

#include <fstream>
#include <string>

namespace bench {

// The field's value in MiB, or -1 where the system does not report it.
inline double statusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size())) / 1024.0;
  }
  return -1.0;
}

}  // namespace bench

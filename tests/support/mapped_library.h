#pragma once

// Whether a process (this one unless `pid` is given) has a shared library mapped, by the start of
// its file name ("libFLAC.so" matches /usr/lib/x86_64-linux-gnu/libFLAC.so.12.0.0): for the
// libraries the program loads on first use, which must not be there before.

#include <sys/types.h>

#include <fstream>
#include <string>
#include <string_view>

namespace tavrin::testing {

inline bool library_mapped(std::string_view library, pid_t pid = 0) {
  std::ifstream maps(pid > 0 ? "/proc/" + std::to_string(pid) + "/maps" : std::string("/proc/self/maps"));
  const std::string needle = "/" + std::string(library);
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavrin::testing

/*
 * Lists the names of the process's live threads from Linux's /proc/self/task, read afresh on each
 * call.
 */
#pragma once

// For tests only: the OS names of this process's threads.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrin::audio::pipeline::output::testing {

inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread that ends before its file is read adds an empty name.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Linux keeps at most 15 characters of a thread name, so a longer argument finds nothing.
inline bool has_thread(const std::string& name) {
  for (const std::string& n : thread_names())
    if (n == name) return true;
  return false;
}

}  // namespace tavrin::audio::pipeline::output::testing

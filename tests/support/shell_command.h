#pragma once

// Runs a command line through the shell and collects what it prints: for tests of the command-line
// tools.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace tavrin::testing {

struct ShellOutcome {
  std::string out;
  // The exit status; -1 when it did not exit (a signal ended it).
  int status;
};

inline ShellOutcome run_shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {{}, -1};
  std::string out;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), pipe) != nullptr) out += buf.data();
  const int status = ::pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace tavrin::testing

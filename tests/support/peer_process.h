#pragma once

// A helper program a test talks to (coturn, an interop peer) and stops by the pid it recorded:
// SIGTERM, then waitpid. Its standard output can be read line by line and its standard input
// written, for peers that speak a line protocol.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tavrin::test {

class PeerProcess {
 public:
  // stderr (and stdout unless `pipe_stdio`) go to `log_path`.
  PeerProcess(const std::vector<std::string>& argv, const std::string& log_path, bool pipe_stdio = false);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool running() const noexcept { return pid_ > 0; }
  pid_t pid() const noexcept { return pid_; }
  // The next line of its output, without the newline; nullopt at end of output or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  bool write_line(const std::string& line);

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

}  // namespace tavrin::test

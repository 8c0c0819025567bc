#pragma once

// A program a test starts (pw-play, paplay, the session script). The test stops it by the pid it
// recorded, never by name; destruction terminates it and reaps it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {

class ChildProcess {
 public:
  // Starts `argv` (looked up on PATH) with the current environment; its output goes to
  // `output_path` (or nowhere when empty). started() is false when it could not be started.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& output_path = {});
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool started() const noexcept { return pid_ > 0; }
  pid_t pid() const noexcept { return pid_; }
  // Its exit status once it has ended within `timeout`; none if it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL if it has not ended within two seconds; reaps it.
  void stop() noexcept;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs `argv` to its end (at most `timeout`) and gives its exit status; none when it could not
// start or did not end in time (it is then stopped).
std::optional<int> run_to_end(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace tavrin::testing

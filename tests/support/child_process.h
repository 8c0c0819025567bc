#pragma once

// A program a test starts (a player, a server, a peer, the session script). The test stops it by
// the pid it recorded, never by name: destruction or stop() sends SIGTERM, then SIGKILL if it has
// not ended within two seconds, and reaps it.
//
// Launchers of servers the tests share (coturn, a private bus, the keyring, Xvfb) are built on it
// in one shape: the constructor starts the program and waits, up to a deadline, until a condition
// shows it ready (a line it reports, a socket it listens on, a name it owns); ready() says
// whether it came up; destruction stops it by its pid and removes its files.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::testing {

class ChildProcess {
 public:
  struct Options {
    // Its standard output and error are appended here; nowhere when empty.
    std::string output_path{};
    // Set over the test's own environment.
    std::vector<std::pair<std::string, std::string>> environment{};
    // When >= 0, this descriptor of the child (1: its standard output, which then leaves
    // output_path; 3: where a server prints its address) is a pipe that read_line reads.
    int report_fd = -1;
    // Its standard input is a pipe fed by write() (and closed by close_input()); /dev/null
    // otherwise.
    bool pipe_input = false;
  };

  // Starts `argv` (looked up on PATH); started() is false when it could not be started.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::string& output_path = {});
  ChildProcess(const std::vector<std::string>& argv, Options options);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  bool started() const noexcept { return pid_ > 0; }
  pid_t pid() const noexcept { return pid_; }
  // Its exit status once it has ended within `timeout`; none if it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Whether it has ended (and was reaped).
  bool ended() { return wait(std::chrono::milliseconds(0)).has_value(); }
  // SIGTERM, then SIGKILL if it has not ended within two seconds; reaps it.
  void stop() noexcept;

  // The next line on the report pipe, without its newline (a last line may lack one); none at
  // the end of its output or when nothing came within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // False once read_line has met the end of the report pipe (or there is none).
  bool report_open() const noexcept { return report_fd_ >= 0; }
  // Writes all of `text` to its standard input.
  bool write(std::string_view text);
  void close_input() noexcept;

 private:
  void close_pipes() noexcept;

  pid_t pid_ = -1;
  std::optional<int> status_;
  int input_fd_ = -1;
  int report_fd_ = -1;
  std::string pending_;  // read from the report pipe, not yet handed out
};

// Runs `argv` to its end (at most `timeout`) and gives its exit status; none when it could not
// start or did not end in time (it is then stopped).
std::optional<int> run_to_end(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace tavrin::testing

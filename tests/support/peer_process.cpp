/*
 * Starts a program with posix_spawnp and, when asked, talks to it over two pipes. Output is
 * collected in pending_ until a whole line is there, so bytes past a newline wait for the next
 * read_line. The destructor closes the pipes, sends SIGTERM and reaps the process.
 */
#include "tests/support/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavrin::test {

PeerProcess::PeerProcess(const std::vector<std::string>& args, const std::string& log_path, bool pipe_stdio) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int to_child[2] = {-1, -1};
  int from_child[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_stdio) {
    // Close-on-exec keeps the pipe ends out of the program; the dup2 actions below make copies as
    // descriptors 0 and 1 that do survive the exec.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the program's ends: while it held the write end of from_child, reads
  // would never see end of output.
  if (pipe_stdio) {
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_fd_ = to_child[1];
    out_fd_ = from_child[0];
  }
}

PeerProcess::~PeerProcess() {
  if (in_fd_ >= 0) ::close(in_fd_);
  if (out_fd_ >= 0) ::close(out_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // The wait has no time limit, so the program must end on SIGTERM.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds limit) {
  // One deadline for the whole call, so output trickling in without a newline cannot extend the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looked at before the clock, so a buffered line is returned even with a zero limit. After
    // reading "a\nb\nc" the calls give a, then b, while c stays until its newline arrives.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

bool PeerProcess::write_line(const std::string& line) {
  if (in_fd_ < 0) return false;
  const std::string l = line + "\n";
  return ::write(in_fd_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

}  // namespace tavrin::test

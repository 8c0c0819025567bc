/*
 * Runs a program with redirected standard streams and, on request, a pipe to its input and another
 * from one of its descriptors. The constructor prepares arguments, environment and descriptors,
 * then spawns; if that fails, no pid is recorded and the pipes are closed. Reading splits the
 * reported bytes into lines through a buffer kept between calls. Waiting stores the exit status
 * once the child is reaped, and both later waits and stopping rely on that. Destruction closes the
 * pipes before it stops the child.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace tavrin::testing {

namespace {

// Inherited entries named in `overrides` are left out first, so no name appears twice because of
// an override. The comparison includes the "=": overriding PATH leaves an entry such as
// PATH_EXTRA=x alone.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : overrides) replaced = replaced || entry.starts_with(name + "=");
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// The result borrows the strings' buffers, so `strings` must stay alive and unchanged until the
// spawn is done. The final null ends the array, as exec requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A close-on-exec pipe whose ends sit above the descriptors a child is given, so that the
// dup2 onto one of those always makes a copy that survives exec.
bool make_pipe(int (&fds)[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    // 10 is the lowest number the copy may get: a raw pair 3 and 4 becomes, say, 10 and 11.
    fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
    ::close(raw[i]);
  }
  if (fds[0] >= 0 && fds[1] >= 0) return true;
  // One copy may have succeeded while the other failed, so only the valid one is closed.
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  return false;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& output_path)
    : ChildProcess(argv, Options{.output_path = output_path}) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Options options) {
  std::vector<std::string> args_storage(argv);
  auto args = pointers(args_storage);
  std::vector<std::string> env_storage;
  std::vector<char*> env;
  if (!options.environment.empty()) {
    env_storage = environment_with(options.environment);
    env = pointers(env_storage);
  }
  int input[2] = {-1, -1};
  int report[2] = {-1, -1};
  if (options.pipe_input && !make_pipe(input)) return;
  if (options.report_fd >= 0 && !make_pipe(report)) {
    for (int fd : input)
      if (fd >= 0) ::close(fd);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.pipe_input) {
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  const char* out = options.output_path.empty() ? "/dev/null" : options.output_path.c_str();
  // File actions run in the order they are added. With descriptor 1 reserved for reports, only
  // standard error goes to the output file; otherwise both go there, 2 being a copy of the already
  // opened 1. The report pipe is put in place last and so replaces whatever was on its number.
  if (options.report_fd == 1) {
    posix_spawn_file_actions_addopen(&actions, 2, out, O_WRONLY | O_CREAT | O_APPEND, 0600);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (options.report_fd >= 0) posix_spawn_file_actions_adddup2(&actions, report[1], options.report_fd);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.empty() ? environ : env.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);

  // The parent drops its copies of the child's ends. If it kept the report pipe's write end,
  // reading would never see an end of output after the child exits.
  if (options.pipe_input) {
    ::close(input[0]);
    input_fd_ = input[1];
  }
  if (options.report_fd >= 0) {
    ::close(report[1]);
    report_fd_ = report[0];
  }
  if (pid_ <= 0) close_pipes();
}

// The source is left without pid or descriptors, so its destructor neither signals the child nor
// closes pipes that now belong here.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      input_fd_(std::exchange(other.input_fd_, -1)),
      report_fd_(std::exchange(other.report_fd_, -1)),
      pending_(std::move(other.pending_)) {}

ChildProcess::~ChildProcess() {
  // An end of input first: a peer reading a line protocol may leave of its own accord.
  close_pipes();
  stop();
}

void ChildProcess::close_pipes() noexcept {
  close_input();
  if (report_fd_ >= 0) ::close(std::exchange(report_fd_, -1));
}

void ChildProcess::close_input() noexcept {
  if (input_fd_ >= 0) ::close(std::exchange(input_fd_, -1));
}

// Polls every 10 ms and checks at least once, even with a zero timeout. A child can be reaped only
// once, hence the stored status. Exit code 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 =
// 137. Nothing is returned on timeout or when waitpid fails.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::stop() noexcept {
  // After reaping, the system may give the pid to another process, so a child with a known status
  // is not signalled.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGTERM);
  if (!wait(std::chrono::seconds(2))) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(2));
  }
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered lines are served before the deadline is looked at. If one read brings "a\nb", this
    // call returns "a" and "b" stays until its newline or the end of output arrives.
    if (const auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (report_fd_ < 0) return std::nullopt;
    // Recomputed on each pass, so partial lines and interrupted calls don't extend the total
    // timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{report_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::read(report_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The end of its output: a last unterminated line, then nothing.
      ::close(std::exchange(report_fd_, -1));
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, {});
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

// A pipe may take only part of the text, so the rest is retried. On false, some of it may already
// have been sent.
bool ChildProcess::write(std::string_view text) {
  while (!text.empty()) {
    if (input_fd_ < 0) return false;
    const ssize_t n = ::write(input_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Nothing is returned both when the start fails and when time runs out; in the latter case the
// child's destructor stops it on return.
std::optional<int> run_to_end(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  ChildProcess child(argv);
  if (!child.started()) return std::nullopt;
  return child.wait(timeout);
}

}  // namespace tavrin::testing

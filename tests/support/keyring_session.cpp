#include "tests/support/keyring_session.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavrin::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : overrides) replaced = replaced || entry.rfind(k + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int stdin_fd, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(fmt::format("keyring session: cannot start {}", argv[0]));
  return pid;
}

void stop_pid(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

KeyringSession::KeyringSession() {
  char tmpl[] = "/tmp/tavrin-keyring-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("keyring session: no temporary folder");
  dir_ = tmpl;
  std::filesystem::create_directories(dir_ + "/run");
  std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
  const std::string socket = dir_ + "/run/bus";
  {
    std::ofstream conf(dir_ + "/bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path="
         << socket
         << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
            "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  bus_address_ = "unix:path=" + socket;
  const std::vector<std::pair<std::string, std::string>> env = {
      {"HOME", dir_}, {"XDG_RUNTIME_DIR", dir_ + "/run"}, {"XDG_DATA_HOME", dir_ + "/data"},
      {"XDG_CONFIG_HOME", dir_ + "/config"}, {"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
  bus_pid_ = spawn({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile"},
                   environment_with(env), -1, -1);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(socket)) {
    if (Clock::now() > deadline) {
      stop();
      throw std::runtime_error("keyring session: the bus did not come up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("keyring session: pipe");
  keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       environment_with(env), in[0], -1);
  close(in[0]);
  const char password[] = "tavrin-test";
  (void)!write(in[1], password, sizeof password - 1);
  close(in[1]);

  // Ready once the daemon owns the Secret Service name on our bus.
  for (;;) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("keyring session: pipe");
    const pid_t probe = spawn({"dbus-send", "--bus=" + bus_address_, "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                               "string:org.freedesktop.secrets"},
                              environment_with(env), -1, out[1]);
    close(out[1]);
    const std::string reply = read_all(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(probe, &status, 0);
    if (reply.find("boolean true") != std::string::npos) break;
    if (Clock::now() > deadline) {
      stop();
      throw std::runtime_error("keyring session: the keyring did not come up");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

KeyringSession::~KeyringSession() { stop(); }

void KeyringSession::stop() {
  stop_pid(keyring_pid_);
  stop_pid(bus_pid_);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

KeyringSession::ToolResult KeyringSession::secret_tool(const std::string& args) const {
  std::vector<std::string> argv = {"secret-tool"};
  std::size_t start = 0;
  while (start < args.size()) {
    const auto end = args.find(' ', start);
    argv.push_back(args.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, {}};
  const pid_t pid = spawn(argv, environment_with({{"DBUS_SESSION_BUS_ADDRESS", bus_address_}, {"HOME", dir_}}), -1, out[1]);
  close(out[1]);
  std::string output = read_all(out[0]);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::move(output)};
}

}  // namespace tavrin::testing

/*
 * Brings up a private secret service for a test: a session bus, then a keyring daemon on that bus
 * with its files under a temporary home. The constructor returns only once the service name is
 * owned on the bus, and throws if that fails. Tools run afterwards reach this keyring through the
 * bus address they are given.
 */
#include "tests/support/keyring_session.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tavrin::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto TOOL_TIMEOUT = std::chrono::seconds(20);

struct Output {
  std::optional<int> status;
  std::string text;
};

// Runs `argv` to its end and gives its exit status and standard output.
Output run_for_output(const std::vector<std::string>& argv, std::vector<std::pair<std::string, std::string>> env) {
  ChildProcess child(argv, ChildProcess::Options{.environment = std::move(env), .report_fd = 1});
  Output out;
  // One deadline covers both reading the output and waiting for the exit, so the two together
  // share TOOL_TIMEOUT.
  const auto deadline = Clock::now() + TOOL_TIMEOUT;
  bool first = true;
  while (auto line = child.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
    // Newlines go between lines only: output of "a\nb\n" comes back as "a\nb".
    if (!first) out.text += '\n';
    out.text += *line;
    first = false;
  }
  out.status = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  return out;
}

}  // namespace

KeyringSession::KeyringSession() {
  if (!bus_.ready()) throw std::runtime_error("keyring session: the bus did not come up");
  std::filesystem::create_directories(home_.path() / "run");
  std::filesystem::permissions(home_.path() / "run", std::filesystem::perms::owner_all);

  keyring_.emplace(std::vector<std::string>{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                   ChildProcess::Options{.environment = environment(), .pipe_input = true});
  if (!keyring_->started()) throw std::runtime_error("keyring session: cannot start gnome-keyring-daemon");
  // --unlock reads the login password from its input up to the end.
  keyring_->write("tavrin-test");
  // Without this the daemon would keep waiting for the rest of the password.
  keyring_->close_input();

  // A started daemon has not necessarily claimed its name yet, so the bus is asked again every 20
  // ms. A daemon that has ended stops the wait early instead of using up the 20 seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    const Output owner =
        run_for_output({"dbus-send", "--bus=" + bus_address(), "--print-reply", "--dest=org.freedesktop.DBus",
                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                       environment());
    if (owner.text.find("boolean true") != std::string::npos) break;
    if (Clock::now() > deadline || keyring_->ended())
      throw std::runtime_error("keyring session: the keyring did not come up");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::pair<std::string, std::string>> KeyringSession::environment() const {
  const std::string home = this->home();
  return {{"HOME", home},
          {"XDG_RUNTIME_DIR", home + "/run"},
          {"XDG_DATA_HOME", home + "/data"},
          {"XDG_CONFIG_HOME", home + "/config"},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address()}};
}

KeyringSession::ToolResult KeyringSession::secret_tool(const std::string& args) const {
  std::vector<std::string> argv = {"secret-tool"};
  std::size_t start = 0;
  // Splits at every single space, with no quoting, so an argument cannot contain a space. "lookup
  // app x" gives three arguments; two spaces in a row give an empty one between them, while a
  // trailing space adds nothing.
  while (start < args.size()) {
    const auto end = args.find(' ', start);
    argv.push_back(args.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  Output out = run_for_output(argv, {{"DBUS_SESSION_BUS_ADDRESS", bus_address()}, {"HOME", home()}});
  // -1 stands for a tool that gave no exit status.
  return {out.status.value_or(-1), std::move(out.text)};
}

}  // namespace tavrin::testing

#pragma once

// A private Secret Service for tests: its own dbus-daemon (a configuration with no service
// directories, so nothing is activated behind the test's back) and gnome-keyring-daemon with its
// secrets component, unlocked, under a throw-away HOME. Both are stopped by the ids they were
// started with, never by name.
//
//   testing::KeyringSession keyring;               // throws when the services cannot start
//   setenv("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address().c_str(), 1);

#include <string>
#include <sys/types.h>

namespace tavrin::testing {

class KeyringSession {
 public:
  KeyringSession();
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  const std::string& bus_address() const noexcept { return bus_address_; }
  const std::string& home() const noexcept { return dir_; }
  void stop();

  // Runs `secret-tool ARGS...` against this session and returns its exit status and output.
  struct ToolResult {
    int status;
    std::string output;
  };
  ToolResult secret_tool(const std::string& args) const;

 private:
  std::string dir_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace tavrin::testing

#pragma once

// A private Secret Service for tests: gnome-keyring-daemon with its secrets component, unlocked,
// under a throw-away HOME, on a private bus of its own. Ready once the daemon owns the Secret
// Service name on that bus; both programs are stopped by the pids they were started with.
//
//   testing::KeyringSession keyring;               // throws when the services cannot start
//   setenv("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address().c_str(), 1);

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/private_bus.h"
#include "tests/support/temp_dir.h"

namespace tavrin::testing {

class KeyringSession {
 public:
  KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  const std::string& bus_address() const noexcept { return bus_.address(); }
  std::string home() const { return home_.path().string(); }

  // Runs `secret-tool ARGS...` against this session and returns its exit status and output.
  struct ToolResult {
    int status;
    std::string output;
  };
  ToolResult secret_tool(const std::string& args) const;

 private:
  std::vector<std::pair<std::string, std::string>> environment() const;

  TempDir home_;
  PrivateBus bus_;
  std::optional<ChildProcess> keyring_;
};

}  // namespace tavrin::testing

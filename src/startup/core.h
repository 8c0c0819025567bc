#pragma once

// The core every front end starts beside the "audio" control thread: the runtime of the task
// commands with the LAN network on it, the account manager and the text-to-speech runtime, and
// the crash log. The desktop application and the headless command runner start the same core.

#include "audio/signaling/peers.h"
#include "auth/auth_manager.h"
#include "commands/app_handle.h"
#include "runtime/runtime.h"

#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::startup {

struct Core {
  runtime::Runtime* runtime = nullptr;  // lives to the end of the process
  std::shared_ptr<auth::AuthState> auth;
  // The peer steps of room hosts and guests: the WebRTC stack.
  std::shared_ptr<const audio::signaling::PeerOps> room_peers;
};

// The account manager's options and its slow half (auth::AuthManager::prepare), begun on a
// thread of its own so that it overlaps whatever start-up does until the manager is made.
struct AccountStart {
  auth::AuthManagerOptions options;
  std::future<auth::AuthManagerPrelude> prelude;
};
// Done in place when no thread can be started.
AccountStart begin_account(auth::AuthManagerOptions options = {});

// The part of the core that start-up needs before its first window: the runtime, the account
// manager (waiting for its prelude) and the text-to-speech runtime on it; emits through `app`.
// The error is the account manager's or the text-to-speech runtime's own text.
std::expected<Core, std::string> start_account(const commands::SharedAppHandle& app, AccountStart account);

// The rest, which only commands use: the LAN network on the core's runtime and the room peers.
void start_network(Core& core);

// Both; a part that cannot start ends the process (lib::panic), as a failed start-up must.
Core start_core(const commands::SharedAppHandle& app, auth::AuthManagerOptions auth_options = {});

// The program's folder in the user's data directory ("~/.local/share/{identifier}"); none when
// the data directory cannot be resolved.
std::optional<std::filesystem::path> default_data_dir(std::string_view identifier);

// Makes `dir`/logs and sends crash records to `dir`/logs/crashes.jsonl.
void use_crash_file(const std::filesystem::path& dir);

}  // namespace tavrin::startup

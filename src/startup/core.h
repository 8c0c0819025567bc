#pragma once

// The core every front end starts beside the "audio" control thread: the runtime of the task
// commands with the LAN network on it, the account manager and the text-to-speech runtime, and
// the crash log. The desktop application and the headless command runner start the same core.

#include "audio/signaling/peers.h"
#include "auth/auth_manager.h"
#include "commands/app_handle.h"
#include "runtime/runtime.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace tavrin::startup {

struct Core {
  runtime::Runtime* runtime = nullptr;  // lives to the end of the process
  std::shared_ptr<auth::AuthState> auth;
  // The peer steps of room hosts and guests: the WebRTC stack.
  std::shared_ptr<const audio::signaling::PeerOps> room_peers;
};

// Starts the core; emits through `app`. A part that cannot start ends the process (lib::panic),
// as a failed start-up must.
Core start_core(const commands::SharedAppHandle& app, auth::AuthManagerOptions auth_options = {});

// The program's folder in the user's data directory ("~/.local/share/{identifier}"); none when
// the data directory cannot be resolved.
std::optional<std::filesystem::path> default_data_dir(std::string_view identifier);

// Makes `dir`/logs and sends crash records to `dir`/logs/crashes.jsonl.
void use_crash_file(const std::filesystem::path& dir);

}  // namespace tavrin::startup

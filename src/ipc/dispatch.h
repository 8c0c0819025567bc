#pragma once

// The IPC command table and its dispatch. The shell hands every invocation to dispatch(); a name
// that the table does not hold is left to the shell, which refuses it with "Command {} not found".
//
// Where a command runs: event-loop commands run inside dispatch() on the calling thread (the
// shell's main thread) and must stay short; task commands run as detached tasks on the runtime;
// blocking-pool commands are tasks that hand their waiting to the runtime's blocking pool, so
// that no worker is held. Every call is answered exactly once, through its Respond.

#include "audio/signaling/peers.h"
#include "auth/auth_manager.h"
#include "commands/app_handle.h"
#include "commands/update_commands.h"
#include "runtime/runtime.h"
#include "state/app_state.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::ipc {

// A success value (written as JSON) or the rejection text the page receives.
using Answer = std::expected<nlohmann::ordered_json, std::string>;
using Respond = std::function<void(Answer)>;

struct Invocation {
  std::string command;
  nlohmann::json args;  // normally an object; each argument under its camelCase key
  Respond respond;
};

// What the shell injects into the commands beside their JSON arguments. All are set before the
// first invocation and live as long as the dispatcher.
struct Services {
  std::shared_ptr<state::AppState> state;
  commands::SharedAppHandle app;
  runtime::Runtime* runtime = nullptr;
  std::shared_ptr<auth::AuthState> auth;  // the managed sign-in state
  std::shared_ptr<const audio::signaling::PeerOps> room_peers;  // the peer steps of room hosts and guests
  // The update check's configuration and the shell's resource table; null without the shell.
  std::shared_ptr<const commands::UpdaterContext> updates = nullptr;
};

enum class Runs : std::uint8_t { EventLoop, Task, BlockingPool };

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

// The registered commands, in registration order.
std::span<const CommandInfo> command_table() noexcept;

class Dispatcher {
 public:
  explicit Dispatcher(Services services);

  // False, leaving `invocation` untouched, when the name is not in the table (compared whole,
  // byte for byte). True once the call is answered (event loop) or its task is started.
  bool dispatch(Invocation& invocation);

 private:
  std::shared_ptr<const Services> services_;
};

}  // namespace tavrin::ipc

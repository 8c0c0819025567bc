#pragma once

// What a command receives and answers: the invocation the shell hands over, the services beside
// its arguments, and the answer. The command bodies (src/commands) see only this, not the table.

#include "audio/signaling/peers.h"
#include "auth/auth_manager.h"
#include "commands/app_handle.h"
#include "commands/update_check.h"
#include "runtime/runtime.h"
#include "state/app_state.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>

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
  std::shared_ptr<auth::AuthState> auth;                        // the managed sign-in state
  std::shared_ptr<const audio::signaling::PeerOps> room_peers;  // the peer steps of room hosts and guests
  // The update check's configuration and the shell's resource table; null without the shell.
  std::shared_ptr<const commands::UpdaterContext> updates = nullptr;
};

}  // namespace tavrin::ipc

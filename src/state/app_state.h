#pragma once

// The managed state of the application: the sending end of the "audio" control thread's
// command channel, for every IPC command that talks to it.

#include "audio/engine/command.h"
#include "error/app_error.h"

#include <expected>

namespace tavrin::state {

struct AppState {
  audio::engine::CommandSender engine_tx;

  // Makes the command channel and starts the thread "audio" serving it. The thread is never
  // joined; it ends when every sending end is gone. Fails with "spawn audio thread" (stream
  // kind) when no thread can be started, which ends start-up.
  static std::expected<AppState, error::AppError> spawn();
};

}  // namespace tavrin::state

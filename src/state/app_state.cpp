/*
 * Connects the application to its audio engine: the channel's receiving end moves into a detached
 * thread that runs the engine, and the sending end is returned.
 */
#include "state/app_state.h"

#include "audio/engine/engine.h"
#include "runtime/thread_name.h"

#include <system_error>
#include <thread>

namespace tavrin::state {

std::expected<AppState, error::AppError> AppState::spawn() {
  auto [tx, rx] = runtime::unbounded_channel<audio::engine::Command>();
  try {
    // The closure owns the receiver, so the detached thread refers to nothing in this stack frame.
    std::thread([rx = std::move(rx)]() mutable {
      runtime::set_current_thread_name("audio");
      audio::engine::run(std::move(rx));
    }).detach();
  } catch (const std::system_error&) {
    return std::unexpected(error::AppError::stream("spawn audio thread"));
  }
  return AppState{std::move(tx)};
}

}  // namespace tavrin::state

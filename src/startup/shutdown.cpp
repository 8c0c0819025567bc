#include "startup/shutdown.h"

#include "commands/audio_request.h"
#include "logs/log.h"

namespace tavrin::startup {

void stop_pipeline_before_exit(const state::AppState& state) {
  TLOG_INFO("stopping pipeline before exit");
  auto stopped = commands::audio_request<audio::engine::Result>(state.engine_tx, [](auto reply) {
    return audio::engine::Command{audio::engine::Command::Stop{std::move(reply)}};
  });
  if (!stopped && stopped.error() != error::AppError::not_running()) {
    TLOG_WARN("pipeline stop before exit failed", logs::error("error", stopped.error()));
  }
}

}  // namespace tavrin::startup

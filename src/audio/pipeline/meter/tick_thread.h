#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "audio/clock/stop_signal.h"
#include "error/app_error.h"
#include "lib/owned_thread.h"

namespace tavrin::audio::pipeline::meter::detail {

// Starts a thread named `name` that runs `body` with a stop signal, requested when the returned
// handle is released (which ends the body's sleep at once). Fails with "{error_prefix}: {reason}"
// when the platform refuses the thread.
std::expected<lib::OwnedThread, error::AppError> spawn_tick_thread(
    std::string_view name, std::string_view error_prefix, std::function<void(clock::StopSignal& stop)> body);

}  // namespace tavrin::audio::pipeline::meter::detail

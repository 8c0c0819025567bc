#pragma once

#include <expected>
#include <functional>
#include <string_view>

#include "audio/pipeline/meter/xrun_tick_thread.h"
#include "error/app_error.h"

namespace tavrin::audio::pipeline::meter::detail {

// Starts a thread named `name` that runs `body` with its stop signal, requested when the
// returned handle is released; anything escaping the body goes to the panic hook. Fails with "{error_prefix}: {reason}" when the platform refuses it.
std::expected<XrunTickThread, error::AppError> spawn_tick_thread(
    std::string_view name, std::string_view error_prefix, std::function<void(clock::StopSignal& stop)> body);

}  // namespace tavrin::audio::pipeline::meter::detail

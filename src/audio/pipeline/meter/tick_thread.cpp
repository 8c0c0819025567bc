#include "audio/pipeline/meter/tick_thread.h"

#include <fmt/format.h>

#include <stop_token>
#include <string>

namespace tavrin::audio::pipeline::meter::detail {

std::expected<lib::OwnedThread, error::AppError> spawn_tick_thread(
    std::string_view name, std::string_view error_prefix, std::function<void(clock::StopSignal& stop)> body) {
  auto spawned = lib::OwnedThread::spawn(std::string(name), [body = std::move(body)](std::stop_token token) {
    clock::StopSignal stop;
    const std::stop_callback on_stop(token, [&stop] { stop.request(); });
    body(stop);
  });
  if (!spawned) return std::unexpected(error::AppError::stream(fmt::format("{}: {}", error_prefix, spawned.error().message())));
  return std::move(*spawned);
}

}  // namespace tavrin::audio::pipeline::meter::detail

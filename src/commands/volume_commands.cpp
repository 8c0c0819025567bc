/*
 * Gives the volume backend and the volume watch the shape of commands. Reading and setting turn
 * the backend's bare success or failure into JSON or a device error; the two watch commands are
 * passed straight on.
 */
#include "commands/volume_commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/volume/device_volume.h"
#include "audio/volume/watch.h"
#include "json/escape.h"

namespace tavrin::commands {

using audio::device::DeviceKind;

nlohmann::ordered_json get_device_volume(DeviceKind kind, std::string_view name) {
  const auto volume = audio::volume::linux_os::device_volume(kind, name);
  if (!volume) return nullptr;
  return audio::volume::to_json(*volume);
}

std::expected<void, error::AppError> set_device_volume(DeviceKind kind, std::string_view name, float scalar) {
  // The backend gives no reason, so each failure gets the same text: an input named mic yields
  // 'device "mic" has no settable Input volume'.
  if (audio::volume::linux_os::set_device_volume(kind, name, scalar)) return {};
  return std::unexpected(error::AppError::device(fmt::format(
      "device {} has no settable {} volume", tavrin::json::quoted_escaped(name), audio::device::debug_name(kind))));
}

std::expected<void, error::AppError> watch_device_volume(const SharedAppHandle& app, DeviceKind kind,
                                                         std::string_view name) {
  return audio::volume::watch::watch_device_volume(app, kind, name);
}

void unwatch_device_volume(DeviceKind kind, std::string_view name) {
  audio::volume::watch::unwatch_device_volume(kind, name);
}

}  // namespace tavrin::commands

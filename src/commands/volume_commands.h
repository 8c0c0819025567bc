#pragma once

// The device-volume commands: "get_device_volume", "set_device_volume", "watch_device_volume"
// and "unwatch_device_volume". Each blocks for up to several seconds on the server; run them on
// the blocking pool.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string_view>

#include "audio/device/device_info.h"
#include "commands/app_handle.h"
#include "error/app_error.h"

namespace tavrin::commands {

// {"scalar", "db"}, or null when the device cannot be read.
nlohmann::ordered_json get_device_volume(audio::device::DeviceKind kind, std::string_view name);

// Fails with the device error "device {name:?} has no settable {kind:?} volume".
std::expected<void, error::AppError> set_device_volume(audio::device::DeviceKind kind, std::string_view name,
                                                       float scalar);

std::expected<void, error::AppError> watch_device_volume(const SharedAppHandle& app, audio::device::DeviceKind kind,
                                                         std::string_view name);
// Always succeeds.
void unwatch_device_volume(audio::device::DeviceKind kind, std::string_view name);

}  // namespace tavrin::commands

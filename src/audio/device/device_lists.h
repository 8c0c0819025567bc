#pragma once

// The device lists the interface offers for microphone and speaker nodes, made from listings of
// the server's sources and sinks. The ids are the contract the nodes' "deviceId" relies on.

#include <expected>
#include <string_view>
#include <vector>

#include "audio/device/device_info.h"
#include "audio/pw_enum/pw_enum.h"
#include "error/app_error.h"

namespace tavrin::audio::device {

inline constexpr std::string_view MONITOR_PREFIX = "monitor:";
inline constexpr std::string_view SOURCE_CLASS = "Audio/Source";
inline constexpr std::string_view SINK_CLASS = "Audio/Sink";

// Every source as itself, then every sink's monitor ("monitor:" + name, description + " (Monitor)").
std::vector<DeviceInfo> input_list(const std::vector<pw_enum::PwNode>& sources,
                                   const std::vector<pw_enum::PwNode>& sinks);
// Every sink.
std::vector<DeviceInfo> output_list(const std::vector<pw_enum::PwNode>& sinks);

// Lists the server's sources and sinks; fails with the first listing's error (no partial list).
// Logs "input devices listed" (count).
std::expected<std::vector<DeviceInfo>, error::AppError> list_input_devices();
// Logs "output devices listed" (count).
std::expected<std::vector<DeviceInfo>, error::AppError> list_output_devices();

}  // namespace tavrin::audio::device

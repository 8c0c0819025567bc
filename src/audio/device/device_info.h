#pragma once

// The device records that cross to the interface: which kind of device, one entry of a device
// list, and a device's native format.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/record.h"

namespace tavrin::audio::device {

enum class DeviceKind : std::uint8_t { Input, Output };

// Read from "input"/"output" or {"input": null}; written as the string.
constexpr auto json_tags(std::type_identity<DeviceKind>) { return json::tags("input", "output"); }
// "Input", "Output".
std::string_view debug_name(DeviceKind kind) noexcept;

struct DeviceInfo {
  // What microphone and speaker nodes store as their device: the node name, or for the monitor
  // of a sink "monitor:" followed by the sink's node name.
  std::string id;
  std::string name;  // the label shown to the user
  DeviceKind kind = DeviceKind::Input;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// The format the program's own streams run in, whatever the device.
struct NativeDeviceInfo {
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  std::string sample_format = "f32";

  friend bool operator==(const NativeDeviceInfo&, const NativeDeviceInfo&) = default;
};

// Every kind and name has the same answer; the server is not asked.
NativeDeviceInfo native_device_info(DeviceKind kind, std::string_view name);

// {"id", "name", "kind"} and {"sampleRate", "channels", "sampleFormat"}, keys in that order.
nlohmann::ordered_json to_json(const DeviceInfo& info);
nlohmann::ordered_json to_json(const NativeDeviceInfo& info);

}  // namespace tavrin::audio::device

#pragma once

// The system volume of one capture device (a PulseAudio source) or playback device (a sink),
// read and set through libpulse, which PipeWire's pulse server speaks too. Every operation
// opens its own connection on the calling thread and closes it before it returns; it blocks
// for at most a few seconds per step (connection, alias resolution, each request: 3 s each).

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "audio/device/device_info.h"

namespace tavrin::audio::volume {

namespace pulse {
class Connection;
}

struct DeviceVolume {
  // The slider position: the device's volume as a fraction of the library's normal volume,
  // clamped to 0..1; 0 when muted.
  float scalar = 0.0f;
  // The same in decibels; -120 when muted; none when not finite (a volume of exactly 0).
  std::optional<float> db;

  friend bool operator==(const DeviceVolume&, const DeviceVolume&) = default;
};

// {"scalar": number, "db": number or null}.
nlohmann::ordered_json to_json(const DeviceVolume& volume);
// A 32-bit value as JSON: the double nearest its shortest decimal form (0.1f is 0.1); null
// when not finite.
nlohmann::ordered_json f32_json(float value);

}  // namespace tavrin::audio::volume

namespace tavrin::audio::volume::linux_os {

// None when the device cannot be read for any reason: no server, unknown device, no answer in
// time.
std::optional<DeviceVolume> device_volume(device::DeviceKind kind, std::string_view name);

// A scalar above 0 sets the volume (at most 100 %) and unmutes; 0 or below mutes and keeps the
// volume. True only when the server accepted every request within its time limit.
bool set_device_volume(device::DeviceKind kind, std::string_view name, float scalar);

// "default", "pipewire" and "sysdefault" stand for the server's default sink (Output) or source
// (Input); any other name is its own answer. None when the server names no default in time.
std::optional<std::string> resolve_device(const pulse::Connection& connection, device::DeviceKind kind,
                                          std::string_view name);

}  // namespace tavrin::audio::volume::linux_os

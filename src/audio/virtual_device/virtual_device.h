#pragma once

// The program's virtual output devices: PipeWire null sinks named "tavrin.{id}", created in the
// running server (lingering after our connection closes) and declared in a configuration
// fragment so that the server makes them again at its next start.
//
// The id and the name come from the interface and end up in a PipeWire configuration file, whose
// syntax a quote, bracket, backslash or line break could reshape: ids are restricted to
// [A-Za-z0-9._-]{1,64} and names lose quotes, backslashes and control characters.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace tavrin::audio::virtual_device {

struct VirtualDeviceConfig {
  std::string id;    // the node name is "tavrin." + id
  std::string name;  // the node description, once cleaned
  std::uint32_t channels = 2;

  friend bool operator==(const VirtualDeviceConfig&, const VirtualDeviceConfig&) = default;
};
constexpr auto json_record(std::type_identity<VirtualDeviceConfig>) {
  return json::record<VirtualDeviceConfig>("VirtualDeviceConfig", json::field("id", &VirtualDeviceConfig::id),
                                           json::field("name", &VirtualDeviceConfig::name),
                                           json::field("channels", &VirtualDeviceConfig::channels, 2u));
}

struct VirtualDriverStatus {
  bool installed = false;
  std::optional<std::uint32_t> installed_version;
  std::uint32_t current_version = 4;
  bool needs_update = false;

  friend bool operator==(const VirtualDriverStatus&, const VirtualDriverStatus&) = default;
};

// {"installed", "installedVersion", "currentVersion", "needsUpdate"}.
nlohmann::ordered_json to_json(const VirtualDriverStatus& status);

}  // namespace tavrin::audio::virtual_device

namespace tavrin::audio::virtual_device::linux_os {

inline constexpr std::string_view NODE_PREFIX = "tavrin.";

// Replaces the program's sinks, running and declared, by `devices`. Fails with a plain text:
// "invalid device id: {}" or "duplicate device id: {}" (nothing is touched then), "no config directory", "create conf
// dir: {}", "write conf: {}", "pipewire mainloop: {}", "pipewire context: {}", "pipewire connect: {}", "create null
// sink: {}", "pipewire sync: {}". Sinks made for earlier devices stay.
std::expected<void, std::string> apply_virtual_devices(const std::vector<VirtualDeviceConfig>& devices);

// "installed" is whether the server lists its sinks.
VirtualDriverStatus status();

// Removes the running sinks and the fragment.
void uninstall();

// Removes every running "tavrin." sink; best effort, silent.
void unload_runtime_sinks();

// "pipewire/pipewire.conf.d/50-tavrin-sinks.conf" under the XDG configuration directory; none
// when neither XDG_CONFIG_HOME nor HOME names one.
std::optional<std::filesystem::path> conf_path();

// "MONO" for 0 or 1 channels, "FL FR" for 2, "AUX0 … AUX{n-1}" up to 256 channels.
std::string positions(std::uint32_t channels);

// The name without double and single quotes, backslashes and control characters.
std::string clean_label(std::string_view name);

// Whether `id` is usable in a node name: 1 to 64 of [A-Za-z0-9._-].
bool valid_id(std::string_view id);

// The fragment's whole text for `devices`.
std::string conf_text(const std::vector<VirtualDeviceConfig>& devices);

}  // namespace tavrin::audio::virtual_device::linux_os

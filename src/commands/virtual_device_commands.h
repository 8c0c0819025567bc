#pragma once

// The virtual-device commands: "apply_virtual_devices", "virtual_driver_status" and
// "uninstall_virtual_driver". They block on the server; run them on the blocking pool.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

#include "audio/engine/command.h"
#include "audio/virtual_device/virtual_device.h"
#include "commands/app_handle.h"

namespace tavrin::commands {

// Stops a running pipeline (its capture of the old sinks would break), then replaces the sinks.
// A stop that succeeded (also with nothing running) is told to the page with "audio://state"
// {"kind": "stopped"}, as after "stop_pipeline". Fails with apply's plain text, or with the
// display text of a stop that failed for another reason than there being nothing to stop; the
// sinks are then left alone.
std::expected<void, std::string> apply_virtual_devices(
    const audio::engine::CommandSender& engine_tx, const SharedAppHandle& app,
    const std::vector<audio::virtual_device::VirtualDeviceConfig>& devices);

// {"installed", "installedVersion", "currentVersion", "needsUpdate"}.
nlohmann::ordered_json virtual_driver_status();

void uninstall_virtual_driver();

}  // namespace tavrin::commands

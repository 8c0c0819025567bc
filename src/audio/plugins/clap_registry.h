#pragma once

// The CLAP host: every CLAP instance lives on the main thread in three stores created on first
// use (the loaded libraries, the registered slot of each node, the graveyard of retired
// instances), used there without locks. Requests from other threads are run there through
// main_thread::run.

#include "audio/plugins/host_api.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::audio::plugins::clap_registry {

// The process's one CLAP host.
host_api::PluginHost& clap_host();

// Main thread: creates, restores and activates an instance and registers it under its node id
// (or retires it at once without register_instance).
std::expected<host_api::HostedNode, std::string> activate_on_main(host_api::PluginActivation request);

}  // namespace tavrin::audio::plugins::clap_registry

#pragma once

// The VST3 host: every VST3 instance lives on the main thread, in the registered slot of its
// node or in the graveyard of retired instances, both created on first use and used there
// without locks. Requests from other threads are run there through main_thread::run. An
// instance is torn down by the first tick after its audio node is gone, never earlier.

#include <expected>
#include <memory>
#include <string>

#include "audio/plugins/host_api.h"

namespace tavrin::audio::plugins::vst3_registry {

// The process's one VST3 host.
host_api::PluginHost& vst3_host();

// Main thread: creates the plugin, restores its saved state, activates it and registers it under
// its node id (or retires it at once without register_instance). Errors read
// "vst3 {node id} [{path}]: {cause}".
std::expected<host_api::HostedNode, std::string> activate_on_main(host_api::PluginActivation request);

}  // namespace tavrin::audio::plugins::vst3_registry

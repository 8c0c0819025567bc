#pragma once

// The process-wide plugin registry: which format's host holds the registered instance of each
// plugin node, and the routing of every request that names a node id to that host. Only the
// owner map is shared between threads; its mutex is held for single map operations, never
// across a host call.

#include "audio/graph/plugin_format.h"
#include "audio/plugins/host_api.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::audio::plugins::registry {

namespace owners {
// The format of the node's registered instance, if any.
std::optional<PluginFormat> owner(std::string_view node_id);
}  // namespace owners

// The host of `format`, or null where this build hosts no such plugins.
host_api::PluginHost* host_of(PluginFormat format) noexcept;

// Activates `request` on the host of `format`, first retiring the node's registered instance
// of another format. The path must lie, once resolved, under one of the format's plugin
// directories; otherwise nothing is loaded.
std::expected<host_api::HostedNode, std::string> activate(PluginFormat format, host_api::PluginActivation request);

// The host holding the node's registered instance, or null.
host_api::PluginHost* for_node(std::string_view node_id);

// Retires the node's registered instance, if any.
void forget(std::string_view node_id);

// The library to load for `path` when it lies, resolved, under one of `format`'s search
// directories (also resolved): the file itself, or for a VST3 bundle folder the library inside
// it, which must lie there too. The error is the refusal text.
std::expected<std::string, std::string> check_plugin_path(PluginFormat format, std::string_view path);

}  // namespace tavrin::audio::plugins::registry

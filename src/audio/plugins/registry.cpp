/*
 * Routes plugin requests to the CLAP or VST3 host through a map from node id to the format holding
 * that node's registered instance. Activation retires an instance of another format, checks the
 * path, passes the resolved library to the host and records the owner only after the host
 * succeeds. Later lookups and retirements find their host through that record.
 */
#include "audio/plugins/registry.h"

#include "audio/plugins/clap_registry.h"
#include "audio/plugins/plugin_path.h"
#include "audio/plugins/scan.h"
#include "audio/plugins/vst3_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>

namespace tavrin::audio::plugins::registry {

namespace fs = std::filesystem;

namespace owners {

namespace {

struct Owners {
  std::mutex mutex;
  // The transparent comparator lets find take a string_view without building a std::string for
  // each lookup.
  std::map<std::string, PluginFormat, std::less<>> map;
};

// Never destroyed: pipelines released while the process exits still forget their nodes.
Owners& OWNERS() {
  static auto* owners = new Owners;
  return *owners;
}

void set(std::string_view node_id, PluginFormat format) {
  Owners& o = OWNERS();
  std::lock_guard lock(o.mutex);
  o.map.insert_or_assign(std::string(node_id), format);
}

// Looks up and erases under one lock, so when two threads forget the same node only one of them
// gets the format and goes on to call the host.
std::optional<PluginFormat> take(std::string_view node_id) {
  Owners& o = OWNERS();
  std::lock_guard lock(o.mutex);
  const auto it = o.map.find(node_id);
  if (it == o.map.end()) return std::nullopt;
  const PluginFormat format = it->second;
  o.map.erase(it);
  return format;
}

}  // namespace

std::optional<PluginFormat> owner(std::string_view node_id) {
  Owners& o = OWNERS();
  std::lock_guard lock(o.mutex);
  const auto it = o.map.find(node_id);
  if (it == o.map.end()) return std::nullopt;
  return it->second;
}

}  // namespace owners

host_api::PluginHost* host_of(PluginFormat format) noexcept {
  switch (format) {
    case PluginFormat::Clap: return &clap_registry::clap_host();
    case PluginFormat::Vst3: return &vst3_registry::vst3_host();
    case PluginFormat::Au: return nullptr;
  }
  return nullptr;
}

// The search folders are read anew on each call, so a path is judged by the environment as it is
// now. A format without folders leaves the list empty.
std::expected<std::string, std::string> check_plugin_path(PluginFormat format, std::string_view path) {
  std::vector<fs::path> dirs;
  if (format == PluginFormat::Clap) {
    dirs = clap_backend::ClapBackend{}.search_dirs();
  } else if (format == PluginFormat::Vst3) {
    dirs = vst3_backend::Vst3Backend{}.search_dirs();
  }
  auto load = plugin_path::confine(format, path, dirs);
  if (!load) return std::unexpected(std::move(load.error()));
  return load->string();
}

std::expected<host_api::HostedNode, std::string> activate(PluginFormat format, host_api::PluginActivation request) {
  // Copied because the request is moved into the host before the owner is recorded.
  const std::string node_id = request.node_id;
  // Only a change of format is handled here; an instance of the same format is left to its own
  // host. This runs before the checks below, so a refused activation has already retired the other
  // format's instance.
  if (const auto previous = owners::owner(node_id); previous && *previous != format) {
    if (host_api::PluginHost* other = host_of(*previous)) other->forget(node_id);
    (void)owners::take(node_id);
  }
  if (format == PluginFormat::Au) return std::unexpected(std::string("Audio Unit plugins are only supported on macOS"));
  host_api::PluginHost* host = host_of(format);
  if (host == nullptr) return std::unexpected(std::string("no host for this plugin format"));
  auto checked = check_plugin_path(format, request.path);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // What was checked is what gets loaded: the path cannot be swapped for another in between.
  request.load_path = std::move(*checked);
  const bool registering = request.register_instance;
  auto node = host->activate(std::move(request));
  if (!node) return std::unexpected(std::move(node.error()));
  // An activation that does not register adds no owner entry, so for_node and forget are not led
  // to it.
  if (registering) owners::set(node_id, format);
  return node;
}

host_api::PluginHost* for_node(std::string_view node_id) {
  const auto format = owners::owner(node_id);
  return format ? host_of(*format) : nullptr;
}

// The entry goes first, so for_node already answers null while the host retires the instance. An
// unknown node id does nothing.
void forget(std::string_view node_id) {
  const auto format = owners::take(node_id);
  if (!format) return;
  if (host_api::PluginHost* host = host_of(*format)) host->forget(node_id);
}

}  // namespace tavrin::audio::plugins::registry

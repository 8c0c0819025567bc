#pragma once

// One effect plugin found by a scan, as the interface receives it.

#include "audio/graph/plugin_format.h"

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace tavrin::audio::plugins {

struct PluginDescriptor {
  std::string uid;  // "clap:{path}:{id}" or "vst3:{path}:{cid}"
  PluginFormat format = PluginFormat::Clap;
  std::string path;
  std::string plugin_id;
  std::string name;
  std::string vendor;
  std::string version;

  bool operator==(const PluginDescriptor&) const = default;
};

std::string_view format_name(PluginFormat format) noexcept;

// Keys in the order "uid", "format", "path", "pluginId", "name", "vendor", "version".
nlohmann::ordered_json to_json(const PluginDescriptor& descriptor);

}  // namespace tavrin::audio::plugins

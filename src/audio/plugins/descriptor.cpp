/*
 * Turns a plugin descriptor into the JSON object sent to the interface, with its format written as
 * a lowercase name.
 */
#include "audio/plugins/descriptor.h"

#include <nlohmann/json.hpp>

namespace tavrin::audio::plugins {

std::string_view format_name(PluginFormat format) noexcept {
  switch (format) {
    case PluginFormat::Clap: return "clap";
    case PluginFormat::Au: return "au";
    case PluginFormat::Vst3: return "vst3";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "clap";
}

nlohmann::ordered_json to_json(const PluginDescriptor& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["uid"] = d.uid;
  j["format"] = format_name(d.format);
  j["path"] = d.path;
  j["pluginId"] = d.plugin_id;
  j["name"] = d.name;
  j["vendor"] = d.vendor;
  j["version"] = d.version;
  return j;
}

}  // namespace tavrin::audio::plugins

#pragma once

// Where a plugin may be loaded from. A plugin path is accepted only when what the loader would
// actually open lies, once every link is resolved, strictly below one of the allowed folders
// (also resolved): the CLAP library itself, or for a VST3 bundle both the bundle and the shared
// library inside it. Scan and activation ask the same question, so a link leading out of the
// plugin folders is neither listed nor loaded.

#include "audio/graph/plugin_format.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::audio::plugins::plugin_path {

// The resolved library to load for `path` under `dirs`; the error is the refusal text
// "plugin path {path} is not in a plugin directory" (or the bundle's own problem for a VST3
// bundle without a usable library).
std::expected<std::filesystem::path, std::string> confine(PluginFormat format, std::string_view path,
                                                          const std::vector<std::filesystem::path>& dirs);

}  // namespace tavrin::audio::plugins::plugin_path

#pragma once

// The format of a hosted effect plugin as a plugin node names it. Declared with the graph's
// records, which read it; plugin hosting uses the same type.

#include <cstdint>
#include <type_traits>

#include "json/record.h"

namespace tavrin::audio::plugins {

// This platform scans and hosts Clap and Vst3 only; Au reads but is refused by the hosts.
enum class PluginFormat : std::uint8_t { Clap, Au, Vst3 };
constexpr auto json_tags(std::type_identity<PluginFormat>) { return json::tags("clap", "au", "vst3"); }

}  // namespace tavrin::audio::plugins

#pragma once

#include "json/fwd.h"

#include <optional>
#include <string_view>

namespace tavrin::tools {

// Reads a JSON file for a developer tool; on failure says why on standard error
// ("{path}: cannot open", "{path}: {parse failure}", "{path}: duplicate field `{key}`") and
// gives nothing.
std::optional<json::Value> load_json(std::string_view path);

}  // namespace tavrin::tools

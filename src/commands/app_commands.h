#pragma once

// The application commands of the "appAudio" picker: "list_audio_applications" and
// "get_app_icons". Both block (on the server, on the file system); run them on the blocking pool.

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

#include "error/app_error.h"

namespace tavrin::commands {

// The applications playing audio, as a JSON array of {"bundleId", "name"}. Logs "audio
// applications listed" (count).
std::expected<nlohmann::ordered_json, error::AppError> list_audio_applications();

// Bundle id to Base64 icon, as a JSON object; ids without an icon are absent. Logs "loading app
// icons" (count, the ids asked for) and "app icons loaded" (loaded, the icons found).
nlohmann::ordered_json get_app_icons(const std::vector<std::string>& bundle_ids);

}  // namespace tavrin::commands

/*
 * Turns the results of the Linux application and icon lookups into ordered JSON for the picker. A
 * failed listing reaches the caller with its error unchanged, while the icon lookup has no error
 * path and answers with whatever icons it found.
 */
#include "commands/app_commands.h"

#include "audio/system_audio/applications.h"
#include "audio/system_audio/icons.h"
#include "logs/log.h"

#include <nlohmann/json.hpp>

namespace tavrin::commands {

namespace apps = audio::system_audio;

std::expected<nlohmann::ordered_json, error::AppError> list_audio_applications() {
  const auto listed = apps::linux_os::list_audio_applications();
  if (!listed) return std::unexpected(listed.error());
  TLOG_INFO("audio applications listed", logs::field("count", listed->size()));
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& app : *listed) out.push_back(apps::to_json(app));
  return out;
}

nlohmann::ordered_json get_app_icons(const std::vector<std::string>& bundle_ids) {
  TLOG_INFO("loading app icons", logs::field("count", bundle_ids.size()));
  const auto icons = apps::linux_os::load_app_icons(bundle_ids);
  TLOG_INFO("app icons loaded", logs::field("loaded", icons.size()));
  // Starting from an explicit object instead of a default null value keeps the answer {} when no
  // icon was found.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, icon] : icons) out[id] = icon;
  return out;
}

}  // namespace tavrin::commands

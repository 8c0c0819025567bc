/*
 * Answers the permission question with a fixed record and renders it as debug text for the log
 * line or as JSON built from the enums' tags.
 */
#include "audio/permission/capture_permission.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logs/log.h"

namespace tavrin::audio::permission {

std::string_view debug_name(PermissionKind kind) noexcept {
  switch (kind) {
    case PermissionKind::SystemAudio: return "SystemAudio";
    case PermissionKind::ScreenRecording: return "ScreenRecording";
    case PermissionKind::None: return "None";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "";
}

std::string_view debug_name(PermissionState state) noexcept {
  switch (state) {
    case PermissionState::Allowed: return "Allowed";
    case PermissionState::Denied: return "Denied";
    case PermissionState::Unknown: return "Unknown";
  }
  return "";
}

std::string debug_text(const CapturePermission& permission) {
  // Doubled braces are fmt's escape for a single literal brace.
  return fmt::format("CapturePermission {{ kind: {}, state: {} }}", debug_name(permission.kind),
                     debug_name(permission.state));
}

nlohmann::ordered_json to_json(const CapturePermission& permission) {
  // An ordered object keeps the order of insertion, so the assignments below fix the order of the
  // keys.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = json::tag_of(permission.kind);
  out["state"] = json::tag_of(permission.state);
  return out;
}

CapturePermission check_capture_permission() {
  // The member defaults are the whole answer: kind None, state Unknown.
  const CapturePermission answer{};
  TLOG_INFO("capture permission checked", logs::debug("state", debug_text(answer)));
  return answer;
}

}  // namespace tavrin::audio::permission

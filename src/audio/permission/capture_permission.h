#pragma once

// Whether the program may capture system audio. Linux asks no permission for it, so the answer
// is always "none needed, state unknown".

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/record.h"

namespace tavrin::audio::permission {

enum class PermissionKind : std::uint8_t { SystemAudio, ScreenRecording, None };
enum class PermissionState : std::uint8_t { Allowed, Denied, Unknown };

constexpr auto json_tags(std::type_identity<PermissionKind>) {
  return json::tags("systemaudio", "screenrecording", "none");
}
constexpr auto json_tags(std::type_identity<PermissionState>) { return json::tags("allowed", "denied", "unknown"); }

std::string_view debug_name(PermissionKind kind) noexcept;
std::string_view debug_name(PermissionState state) noexcept;

struct CapturePermission {
  PermissionKind kind = PermissionKind::None;
  PermissionState state = PermissionState::Unknown;

  friend bool operator==(const CapturePermission&, const CapturePermission&) = default;
};

// "CapturePermission { kind: None, state: Unknown }".
std::string debug_text(const CapturePermission& permission);
// {"kind", "state"}, in that order.
nlohmann::ordered_json to_json(const CapturePermission& permission);

// Asks nothing of the system; logs "capture permission checked" with the record as "state".
CapturePermission check_capture_permission();

}  // namespace tavrin::audio::permission

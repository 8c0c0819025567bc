/*
 * Default event delivery for handles that implement only emit: JSON text is parsed into a value
 * tree and passed on, and a batch takes the same path one payload at a time.
 */
#include "commands/app_handle.h"

#include <nlohmann/json.hpp>

namespace tavrin::commands {

bool AppHandle::emit_text(std::string_view name, std::string_view payload_json) noexcept {
  try {
    // Malformed text makes parse throw; the catch turns that into false, because an exception
    // leaving a noexcept function ends the process.
    return emit(name, nlohmann::json::parse(payload_json));
  } catch (...) {
    return false;
  }
}

bool AppHandle::emit_texts(std::string_view name, std::span<const std::string> payloads_json) noexcept {
  bool delivered = true;
  // The call stands left of && so that a failed payload does not stop the later ones: with results
  // true, false, true all three are tried and the answer is false.
  for (const auto& payload : payloads_json) delivered = emit_text(name, payload) && delivered;
  return delivered;
}

}  // namespace tavrin::commands

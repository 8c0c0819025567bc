#include "commands/app_handle.h"

#include <nlohmann/json.hpp>

namespace tavrin::commands {

bool AppHandle::emit_text(std::string_view name, std::string_view payload_json) noexcept {
  try {
    return emit(name, nlohmann::json::parse(payload_json));
  } catch (...) {
    return false;
  }
}

}  // namespace tavrin::commands
